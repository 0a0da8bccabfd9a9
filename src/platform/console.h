// Standard output and standard error, as the daemon writes them.
//
// The daemon's text is UTF-8 with LF line ends on every platform, and these
// are the only writers of it. POSIX writes the bytes as they are. Windows
// writes them unchanged to a file or a pipe (no CR LF, no code page), and
// converts them to UTF-16 for WriteConsoleW when the stream is a console, so
// that any character shows whatever the console's code page. When the process
// runs as a Windows service, which has no console, standard error goes to the
// service's log (entry.h) and standard output is dropped.
//
// Each call writes its text whole and flushes it; safe from any thread, but
// calls from two threads at once may interleave (the logger serialises its
// lines itself).
#pragma once

#include <string_view>

namespace zorvik::platform {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace zorvik::platform
