#pragma once
// The console: standard output and error as the programs write them.
//
// Every write of the programs to their standard output or error (std::cout,
// std::cerr, std::clog, the log's console handlers, the progress bars) goes
// through write() once install() has run, one piece at a time under one
// lock (before, write() writes to the C streams stdout and stderr). From close_to_others() on, what any other thread writes there, or
// logs, is dropped: an interrupt's last words are whole (on a line of their
// own) and last, whatever the program's other threads were writing.
#include <chrono>
#include <string_view>

namespace zem::console {

// How long the closing thread (close_to_others) waits for a write in flight
// to end before it goes on without it.
inline constexpr std::chrono::seconds kInFlight{2};

// From the call on, std::cout, std::cerr and std::clog write through
// write(): standard output line by line (a line, or what was written up to
// a flush), each thread's text kept apart until its line ends, so that no
// line holds another thread's text (while a thread's line is left
// unfinished, by a flush or past 64 KiB, the other threads' lines wait for
// its end, unless they grow past 64 KiB or are flushed, which ends it);
// standard error at each flush (std::cerr flushes after every output
// operation). Later calls change nothing.
void install();

// Writes `text` to the descriptor `fd` (standard output or error) at once,
// all of it; false when the system refused a part (a full disk, a pipe
// whose reader went). Once the console is closed to this thread, nothing
// is written and the call returns true, as if it had been.
bool write(int fd, std::string_view text);

// Whether what this thread writes or logs still reaches the console and
// the log's handlers: always, until close_to_others(), and then for the
// thread that called it alone.
bool open_to_this_thread();

// The error number of the first write to `fd` (standard output or error)
// through write() that the system refused; 0 when none was.
int failure(int fd);

// At the program's end: what every thread keeps (a line left unfinished, a
// line waiting for another thread's), written, each thread's unfinished
// line on a line of its own.
void write_out_all();

// Whether close_to_others() has been called.
bool closed();

// Closes the console to every thread but the calling one: what they write
// from then on is dropped (a write in flight ends first), what they wrote
// before is written out, and a line they left unfinished is ended before
// this thread's first text on that file. From the call on, this thread's
// writes never wait for good: a file that takes none of its text for
// kInFlight (a pipe nobody reads, full) gets nothing more from it.
void close_to_others();

}  // namespace zem::console
