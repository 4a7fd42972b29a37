// What a caller's telnet terminal type says of his character set, for the
// tools that start the door (the door itself reads only VORLIX_CHARSET).
#pragma once

#include <string>

namespace tools {

// Telnet's terminal-type option (RFC 1091).
constexpr unsigned char TELNET_IAC = 255, TELNET_SB = 250, TELNET_SE = 240, TELNET_WILL = 251,
                        TELNET_WONT = 252, TELNET_DO = 253, TELNET_TTYPE = 24, TTYPE_IS = 0,
                        TTYPE_SEND = 1;

// Terminals of today speak UTF-8; those named ANSI (ANSI-BBS, SyncTERM,
// NetRunner and the like) and any we do not know are taken as code page 437.
bool speaks_utf8(const std::string& terminal_type);

}  // namespace tools
