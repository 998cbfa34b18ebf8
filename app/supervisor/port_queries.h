// The two questions the supervisor asks the system about port 5000, as shell command lines run
// with "/bin/sh -c". Only sockets in the LISTEN state count: a browser that merely holds a
// connection to the port (the search page) must never be taken for the server or killed.
// lsof -t lists each process once, however many listening sockets it has.
#pragma once

namespace lumaret {

// The executable path of each process listening on TCP port 5000, one per line; nothing when
// none listens. The path is read from /proc as it is: ps would print "?" for each byte outside
// ASCII in the C locale, and the application's own server in a folder with such a name would no
// longer be recognised. A process whose executable cannot be read still gets a line ("?").
inline constexpr const char* kPortOccupantQuery =
    "lsof -nP -w -t -iTCP:5000 -sTCP:LISTEN | while read -r pid; do readlink \"/proc/$pid/exe\" || echo '?'; "
    "done";

// The process number of each process listening on TCP port 5000, one per line; nothing when
// none listens.
inline constexpr const char* kPortProcessQuery = "lsof -nP -w -t -iTCP:5000 -sTCP:LISTEN";

}  // namespace lumaret
