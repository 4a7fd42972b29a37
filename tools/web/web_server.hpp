// hostsim's web side: one page (a terminal in the browser) and a WebSocket
// beside it, served with Boost.Beast in a process of its own.
//
// Each browser caller's WebSocket is bridged to one end of a socketpair;
// the other end goes to hostsim's main loop as if it were a telnet caller's
// connection, so the menu, the node and the door are the same for both.
// The door sees a plain byte line (fd:N): frames, masking and the browser
// are this process's business alone.
#pragma once

#include <sys/types.h>

#include <string>

namespace tools::web {

struct Settings {
    std::string bind = "127.0.0.1";
    int port = 0;      // 0: any free port (the log says which)
    std::string root;  // the page's files
    // WebSockets open at once; more are refused outright. Above the nine
    // nodes, so that a caller who finds them all busy is told so.
    int callers = 16;
};

// The web side's process and the socket it hands its callers over on.
struct Server {
    pid_t pid = -1;
    int handoff = -1;
};

// Starts the web side; the page's address is logged once it listens. On
// failure: false and why in err.
bool start(const Settings& s, Server& out, std::string& err);

// The next browser caller handed over: his end of the line (close-on-exec)
// and his address; -1 when the web side has ended, NOTHING for a message
// that carried no line.
constexpr int NOTHING = -2;
int take_caller(int handoff, std::string& address);

// Where the page's files are when nobody says: web/ beside the program,
// or PREFIX/share/halvenor/web for an installed one.
std::string default_root();

}  // namespace tools::web
