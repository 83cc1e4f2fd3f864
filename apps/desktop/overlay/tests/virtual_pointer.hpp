// Clicks on a wlroots desktop through its virtual-pointer protocol (zwlr_virtual_pointer_v1). Headless
// sway has no pointer of its own; this one is added to its seat for the click. The protocol's two
// interfaces are declared here from its request list (no client library ships them).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <wayland-client.h>

namespace lorvek::overlay::testing {

namespace vp {
inline const wl_interface* no_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
inline const wl_message pointer_requests[] = {
    {"motion", "uff", no_types},         {"motion_absolute", "uuuuu", no_types}, {"button", "uuu", no_types},
    {"axis", "uuf", no_types},           {"frame", "", nullptr},                 {"axis_source", "u", no_types},
    {"axis_stop", "uu", no_types},       {"axis_discrete", "uufi", no_types},    {"destroy", "", nullptr},
};
inline const wl_interface pointer_interface = {"zwlr_virtual_pointer_v1", 1, 9, pointer_requests, 0, nullptr};
inline const wl_interface* create_types[] = {&wl_seat_interface, &pointer_interface};
inline const wl_message manager_requests[] = {{"create_virtual_pointer", "?on", create_types}, {"destroy", "", nullptr}};
inline const wl_interface manager_interface = {"zwlr_virtual_pointer_manager_v1", 1, 2, manager_requests, 0, nullptr};
}  // namespace vp

// Moves the pointer to (x, y) of an output `width` × `height` and clicks the left button. Returns ""
// when done, else what was missing.
inline std::string click_at(int x, int y, int width, int height) {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return "cannot connect to the Wayland display";
    struct Found {
        wl_seat* seat = nullptr;
        wl_proxy* manager = nullptr;
    } found;
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t) {
            auto* f = static_cast<Found*>(data);
            if (std::strcmp(iface, "wl_seat") == 0 && !f->seat)
                f->seat = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
            else if (std::strcmp(iface, vp::manager_interface.name) == 0)
                f->manager = static_cast<wl_proxy*>(wl_registry_bind(reg, name, &vp::manager_interface, 1));
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &found);
    wl_display_roundtrip(display);
    std::string result;
    if (!found.manager || !found.seat) {
        result = "the compositor offers no virtual pointer";
    } else {
        auto* pointer = wl_proxy_marshal_constructor(found.manager, 0, &vp::pointer_interface, found.seat, nullptr);
        const uint32_t t = 1;
        const uint32_t kLeft = 0x110;  // BTN_LEFT
        wl_proxy_marshal(pointer, 1, t, static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(width),
                         static_cast<uint32_t>(height));
        wl_proxy_marshal(pointer, 4);
        wl_display_roundtrip(display);
        wl_proxy_marshal(pointer, 2, t + 10, kLeft, 1u);
        wl_proxy_marshal(pointer, 4);
        wl_proxy_marshal(pointer, 2, t + 60, kLeft, 0u);
        wl_proxy_marshal(pointer, 4);
        wl_display_roundtrip(display);
        wl_proxy_marshal(pointer, 8);
        wl_proxy_destroy(pointer);
        if (wl_display_roundtrip(display) < 0) result = "the compositor dropped the connection";
    }
    if (found.manager) wl_proxy_destroy(found.manager);
    if (found.seat) wl_seat_destroy(found.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return result;
}

}  // namespace lorvek::overlay::testing
