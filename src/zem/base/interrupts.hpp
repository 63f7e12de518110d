#pragma once
// Interrupts of a program that writes files: SIGINT, SIGTERM and SIGHUP end
// it without leaving the temporary files of its writes in flight, or the
// files of the locks it holds, behind. A console that goes away ends
// nothing. A signal that the program's caller set to be ignored (`nohup`
// ignores SIGHUP; a shell starts a background job with SIGINT ignored)
// stays ignored: neither the watcher nor any other handler of the programs
// takes it, and the programs started from here inherit it ignored.

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zem::interrupts {

// Installs `action` for `signo` unless the signal is ignored now, which it
// is only as the program's caller left it (no program sets SIGINT, SIGTERM,
// SIGHUP or SIGPIPE to be ignored): the one rule of every handler the
// programs install. `previous`, when given, receives the disposition found.
// Returns whether `action` was installed.
bool handle_unless_ignored(int signo, const struct sigaction& action, struct sigaction* previous = nullptr);

// From the first call on, the programs write to their console through
// zem::console, and SIGINT, SIGTERM and SIGHUP (each unless ignored when
// the call came) end the process from a thread of its own: from the signal
// on, the program's other threads write and log nothing
// (console::close_to_others), the temporary
// files of the writes in flight are removed (no write starts or ends after
// that), so are the files of the locks the process holds (FileLock; no lock
// is taken or released after that), the children of start_child still
// running are handed the signal and waited for, the error "Run interrupted
// by <signal>: its outputs are incomplete" is logged as the last line,
// whole (a line the program left unfinished is ended first), and the
// process ends with status 128 + the signal's number (130 for SIGINT). SIGPIPE
// (unless ignored, which does the same) no longer ends the process: a console
// (standard output or error) that is a pipe whose reader went, as `| head -1`
// or a pager quit early leave it, is not the program's output; what is
// written to it fails and is lost, and the program goes on writing its files
// (and its log file, a run's every line). Later calls change nothing.
// Programs that start other programs hand them the default actions of the
// signals handled here (they are reset when a program starts) and the ignored
// ones ignored.
void watch();

// A child process the program waits for. `spawn` starts it and returns its
// process number (none started: 0 or less, returned as it is). From then
// until wait_child has seen it end, a signal that ends the program (see
// watch) is handed to it, and the program ends once it has ended, after
// logging "<what> (process <n>) was handed <signal> and ended with status
// <s>" before its own last line: nothing it started runs on unseen. Where
// a process under it still runs two seconds after it was handed the signal
// (one that ignores it), the warning "Interrupted by <signal>: waiting for
// what was handed it and runs on to end: <each>" says at once which are
// waited for. A signal that comes while `spawn` runs waits for it.
pid_t start_child(const std::function<pid_t()>& spawn, std::string what);

// Waits for the child `pid` of start_child to end, or with `block` false
// only looks whether it has; its wait status (as waitpid gives it) once it
// has ended and is reaped, else none.
std::optional<int> wait_child(pid_t pid, bool block = true);

// The program has finished and is about to end with its own status (called
// by run_program once the program's entry has returned). A signal that the
// watcher is already handling ends the process with its status first: the
// call waits for it and does not return. From the call on, signals change
// nothing: the process ends with the program's status, and the watcher
// never logs while exit() takes the process down. Without watch(), nothing.
void program_finished();

// From the call on, an interrupt by `signo` says so with `words` on
// standard output, the program's own way, in place of the error "Run
// interrupted by <signal>: its outputs are incomplete" (what it says of
// its children comes first, as ever; where standard output takes none of
// them, the error is logged all the same); empty `words`: the error again.
// Written by the watcher as its last words are (never waiting for good on
// a standard output nobody reads), and the process ends with 128 + the
// signal all the same.
void say_interrupt_as(int signo, std::string words);

// A folder of the program's own (a child's working folder) that an
// interrupt removes with its content, once every process under the program
// has ended (one may write in it until then); `release_on_interrupt` when
// the program removes it itself.
void remove_on_interrupt(const std::filesystem::path& folder);
void release_on_interrupt(const std::filesystem::path& folder);

}  // namespace zem::interrupts
