#pragma once
// What a window manager does to another program's windows, on $DISPLAY: lists a process's shown
// top-level windows with their titles, minimizes one (WM_STATE iconic, which the program reads as
// its window being minimized) and asks one to close (WM_DELETE_WINDOW, the title bar's close
// button). No window manager runs on the private X server of the window tests.

#include <xcb/xcb.h>

#include <QString>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qv::testing {

class XClient {
public:
    struct Window {
        uint32_t Id;
        QString Title;
    };

    XClient() = default;
    ~XClient() {
        if (conn_) xcb_disconnect(conn_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool connect() {
        int screenNumber = 0;
        conn_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(conn_)) return false;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
        for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
        if (it.rem == 0) return false;
        root_ = it.data->root;
        return true;
    }

    // The mapped top-level windows of process Pid (by _NET_WM_PID).
    std::vector<Window> shownWindowsOf(uint32_t Pid) {
        std::vector<Window> out;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
        if (!tree) return out;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        for (int i = 0; i < count; ++i) {
            if (!isShown(children[i]) || cardinal(children[i], atom("_NET_WM_PID")) != Pid) continue;
            out.push_back({children[i], text(children[i], atom("_NET_WM_NAME"))});
        }
        std::free(tree);
        return out;
    }

    bool isShown(uint32_t Id) {
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, Id), nullptr);
        const bool shown = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return shown;
    }

    // As a window manager records a window it has iconified.
    void setIconic(uint32_t Id) {
        const xcb_atom_t wmState = atom("WM_STATE");
        const uint32_t data[2] = {3 /* IconicState */, XCB_NONE};
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, Id, wmState, wmState, 32, 2, data);
        xcb_flush(conn_);
    }

    void closeWindow(uint32_t Id) {
        xcb_client_message_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = Id;
        ev.type = atom("WM_PROTOCOLS");
        ev.data.data32[0] = atom("WM_DELETE_WINDOW");
        ev.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(conn_, 0, Id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        xcb_flush(conn_);
    }

private:
    xcb_atom_t atom(const char* Name) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(Name)), Name), nullptr);
        const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }
    uint32_t cardinal(xcb_window_t Id, xcb_atom_t Property) {
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, Id, Property, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        uint32_t v = 0;
        if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
            std::memcpy(&v, xcb_get_property_value(r), sizeof v);
        std::free(r);
        return v;
    }
    QString text(xcb_window_t Id, xcb_atom_t Property) {
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, Id, Property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        QString s;
        if (r && r->format == 8)
            s = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(r)),
                                  xcb_get_property_value_length(r));
        std::free(r);
        return s;
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
};

}  // namespace qv::testing
