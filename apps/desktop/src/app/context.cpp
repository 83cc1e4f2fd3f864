#include "app/context.hpp"

#include "core/version.hpp"

#ifndef LORVEK_UPDATE_ENDPOINT
#define LORVEK_UPDATE_ENDPOINT ""
#endif
#ifndef LORVEK_UPDATE_PUBKEY
#define LORVEK_UPDATE_PUBKEY ""
#endif

namespace lorvek::app {

AppContext generate_context(AssetTable assets) {
    AppContext ctx;
    ctx.version = std::string(core::version());
    // The release host and its signing key belong to whoever publishes releases: build settings.
    ctx.updater = {LORVEK_UPDATE_ENDPOINT, LORVEK_UPDATE_PUBKEY};
    ctx.assets = assets;
    return ctx;
}

}  // namespace lorvek::app
