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

// A pointer added to the compositor's seat for as long as it lives. The seat gains its pointer when
// this is made, and a client learns that only when it gets round to reading its events: motion or a
// click sent before the client has bound its own pointer never reaches it. So a test moves first,
// waits until the window beneath says the pointer entered it, and only then clicks.
class VirtualPointer {
public:
    VirtualPointer(int width, int height) : width_(width), height_(height) {
        display_ = wl_display_connect(nullptr);
        if (!display_) {
            error_ = "cannot connect to the Wayland display";
            return;
        }
        registry_ = wl_display_get_registry(display_);
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t) {
                auto* self = static_cast<VirtualPointer*>(data);
                if (std::strcmp(iface, "wl_seat") == 0 && !self->seat_)
                    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
                else if (std::strcmp(iface, vp::manager_interface.name) == 0 && !self->manager_)
                    self->manager_ = static_cast<wl_proxy*>(wl_registry_bind(reg, name, &vp::manager_interface, 1));
            },
            [](void*, wl_registry*, uint32_t) {}};
        wl_registry_add_listener(registry_, &listener, this);
        wl_display_roundtrip(display_);
        if (!manager_ || !seat_) {
            error_ = "the compositor offers no virtual pointer";
            return;
        }
        pointer_ = wl_proxy_marshal_constructor(manager_, 0, &vp::pointer_interface, seat_, nullptr);
        sync("the compositor dropped the connection when the pointer was added");
    }
    VirtualPointer(const VirtualPointer&) = delete;
    VirtualPointer& operator=(const VirtualPointer&) = delete;
    ~VirtualPointer() {
        if (pointer_) {
            wl_proxy_marshal(pointer_, 8);
            wl_proxy_destroy(pointer_);
        }
        if (display_) wl_display_roundtrip(display_);
        if (manager_) wl_proxy_destroy(manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
    }

    // "" while the pointer works, else what went wrong.
    const std::string& error() const { return error_; }

    // Puts the pointer at (x, y) of the output.
    bool move_to(int x, int y) {
        if (!pointer_) return false;
        wl_proxy_marshal(pointer_, 1, next_time(), static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                         static_cast<uint32_t>(width_), static_cast<uint32_t>(height_));
        wl_proxy_marshal(pointer_, 4);
        return sync("the compositor dropped the connection on a move");
    }

    // Presses and releases the left button where the pointer is.
    bool click() {
        if (!pointer_) return false;
        const uint32_t kLeft = 0x110;  // BTN_LEFT
        wl_proxy_marshal(pointer_, 2, next_time(), kLeft, 1u);
        wl_proxy_marshal(pointer_, 4);
        wl_proxy_marshal(pointer_, 2, next_time(), kLeft, 0u);
        wl_proxy_marshal(pointer_, 4);
        return sync("the compositor dropped the connection on a click");
    }

private:
    uint32_t next_time() { return time_ += 20; }
    bool sync(const char* what) {
        if (wl_display_roundtrip(display_) >= 0) return true;
        error_ = what;
        return false;
    }

    int width_, height_;
    uint32_t time_ = 0;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_proxy* manager_ = nullptr;
    wl_proxy* pointer_ = nullptr;
    std::string error_;
};

}  // namespace lorvek::overlay::testing
