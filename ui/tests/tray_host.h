#pragma once
// The system tray of a desktop panel, as far as an X11 program sees it: a window that owns the
// _NET_SYSTEM_TRAY_S<screen> selection and has announced itself to the root window. With it the
// program finds a tray (QSystemTrayIcon::isSystemTrayAvailable) and takes its tray-mode path. It
// embeds no icon: no panel runs on the private X server of the window tests.

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace qv::testing {

class SystemTrayHost {
public:
    SystemTrayHost() = default;
    ~SystemTrayHost() {
        if (!conn_) return;
        if (window_) xcb_destroy_window(conn_, window_);
        xcb_flush(conn_);
        xcb_disconnect(conn_);
    }
    SystemTrayHost(const SystemTrayHost&) = delete;
    SystemTrayHost& operator=(const SystemTrayHost&) = delete;

    // Takes the tray selection on $DISPLAY; false when there is no X server or another tray.
    bool start() {
        int screenNumber = 0;
        conn_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(conn_)) return false;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
        for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
        if (it.rem == 0) return false;
        const xcb_window_t root = it.data->root;
        window_ = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
        const xcb_atom_t manager = atom("MANAGER");
        if (selection == XCB_ATOM_NONE || manager == XCB_ATOM_NONE) return false;
        xcb_set_selection_owner(conn_, window_, selection, XCB_CURRENT_TIME);
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection), nullptr);
        const bool owned = owner && owner->owner == window_;
        std::free(owner);
        if (!owned) return false;
        // The announcement a tray makes when it starts, for clients that wait for one.
        xcb_client_message_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = root;
        ev.type = manager;
        ev.data.data32[0] = XCB_CURRENT_TIME;
        ev.data.data32[1] = selection;
        ev.data.data32[2] = window_;
        xcb_send_event(conn_, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&ev));
        xcb_flush(conn_);
        return true;
    }

private:
    xcb_atom_t atom(const std::string& Name) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(Name.size()), Name.c_str()), nullptr);
        const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
};

}  // namespace qv::testing
