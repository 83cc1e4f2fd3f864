// The release feed: the manifest's fields for this platform and the order of versions.
#include "update/updater.hpp"

#include "core/json.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace lorvek::update {
namespace {

// A value from parse_version has exactly three numbers in core; compare_versions indexes them
// without a check.
struct SemVer {
    std::vector<std::uint64_t> core;  // major, minor, patch
    std::string pre;                  // empty for a release
};

// "v1.2.3-beta.1+b-5" gives core 1, 2, 3 and pre "beta.1". The part after the plus is cut first,
// so a dash inside it is not taken for the start of a pre-release.
SemVer parse_version(std::string_view text) {
    std::string_view v = text;
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    if (const auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    SemVer out;
    if (const auto dash = v.find('-'); dash != std::string_view::npos) {
        out.pre = std::string(v.substr(dash + 1));
        v = v.substr(0, dash);
        // An empty pre stands for a release, so "1.2.3-" must be refused rather than pass as
        // 1.2.3.
        if (out.pre.empty()) throw UpdateError("Invalid version: " + std::string(text));
    }
    std::size_t start = 0;
    while (true) {
        const auto dot = v.find('.', start);
        const auto part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // At most 18 digits always fit in 64 bits, so stoull cannot overflow. The empty test
        // refuses "1..3" and "1.2.".
        if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string_view::npos)
            throw UpdateError("Invalid version: " + std::string(text));
        out.core.push_back(std::stoull(std::string(part)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (out.core.size() != 3) throw UpdateError("Invalid version: " + std::string(text));
    return out;
}

int compare_pre(const std::string& a, const std::string& b) {
    if (a == b) return 0;
    // A release ranks above its own pre-releases: 1.0.0 is newer than 1.0.0-rc.1.
    if (a.empty()) return 1;
    if (b.empty()) return -1;
    std::size_t ia = 0, ib = 0;
    while (ia <= a.size() && ib <= b.size()) {
        const auto ea = std::min(a.find('.', ia), a.size()), eb = std::min(b.find('.', ib), b.size());
        const std::string pa = a.substr(ia, ea - ia), pb = b.substr(ib, eb - ib);
        const bool na = !pa.empty() && pa.find_first_not_of("0123456789") == std::string::npos;
        const bool nb = !pb.empty() && pb.find_first_not_of("0123456789") == std::string::npos;
        int c = 0;
        // Numbers are compared by length, then as text, which needs no conversion and so has no
        // overflow: "9" is below "10" because it is shorter.
        if (na && nb) c = pa.size() != pb.size() ? (pa.size() < pb.size() ? -1 : 1) : pa.compare(pb);
        else if (na != nb) c = na ? -1 : 1;
        else c = pa.compare(pb);
        if (c != 0) return c < 0 ? -1 : 1;
        ia = ea + 1;
        ib = eb + 1;
        // When all shared parts are equal, the one that runs out first is lower: "beta" is below
        // "beta.1".
        if (ia > a.size() || ib > b.size()) return ia > a.size() && ib > b.size() ? 0 : (ia > a.size() ? -1 : 1);
    }
    return 0;
}

// A missing field and one of another type both come back empty, so callers need a single test.
std::string text_field(const core::json::Value& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Throws UpdateError if either version is malformed. The numbers are compared as numbers, so
// 1.10.0 is newer than 1.9.0.
int compare_versions(std::string_view a, std::string_view b) {
    const SemVer va = parse_version(a), vb = parse_version(b);
    for (std::size_t i = 0; i < 3; ++i)
        if (va.core[i] != vb.core[i]) return va.core[i] < vb.core[i] ? -1 : 1;
    return compare_pre(va.pre, vb.pre);
}

// Returns nothing when the offered version is not newer than the current one, and throws when the
// manifest cannot be used.
std::optional<Release> parse_manifest(std::string_view text, std::string_view current,
                                      std::string_view install_kind) {
    constexpr std::string_view kNoRelease = "Could not fetch a valid release JSON from the remote";
    auto parsed = core::json::parse_strict(text);
    if (!parsed || !parsed->is_object()) throw UpdateError(std::string(kNoRelease));
    const auto& m = *parsed;
    Release r;
    r.version = text_field(m, "version");
    if (r.version.empty()) throw UpdateError(std::string(kNoRelease));
    try {
        // Decided before the platform is looked up, so a manifest without a newer version is no
        // error even if it lacks an entry for this platform.
        if (compare_versions(r.version, current) <= 0) return std::nullopt;
    } catch (const UpdateError&) {
        throw UpdateError(std::string(kNoRelease));
    }
    if (const auto n = text_field(m, "notes"); !n.empty()) r.notes = n;
    if (const auto d = text_field(m, "pub_date"); !d.empty()) r.date = d;

    const core::json::Value* entry = nullptr;
    const std::string target(kUpdateTarget);
    if (const auto p = m.find("platforms"); p != m.end()) {
        if (!p->is_object()) throw UpdateError(std::string(kNoRelease));
        const std::string with_kind = target + "-" + std::string(install_kind);
        // An entry for this kind of install wins over the plain target. With an empty kind the
        // first key would end in a bare dash, so it is passed over.
        if (const auto e = p->find(with_kind); !install_kind.empty() && e != p->end()) entry = &*e;
        else if (const auto e2 = p->find(target); e2 != p->end()) entry = &*e2;
        if (!entry) throw UpdateError("the platform `" + target + "` was not found in the response `platforms` object");
    } else {
        // Without "platforms", the manifest's top level holds url and signature itself.
        entry = &m;
    }
    if (!entry->is_object()) throw UpdateError(std::string(kNoRelease));
    r.url = text_field(*entry, "url");
    r.signature = text_field(*entry, "signature");
    if (r.url.empty() || r.signature.empty()) throw UpdateError(std::string(kNoRelease));
    // The size is optional: zero, a negative number or another type leaves it unset, and
    // download_verified then applies the limit from its options alone.
    if (const auto sz = entry->find("size"); sz != entry->end() && sz->is_number_unsigned() && sz->get<std::uint64_t>() > 0)
        r.size = sz->get<std::uint64_t>();
    r.raw_manifest = std::string(text);
    return r;
}

}  // namespace lorvek::update
