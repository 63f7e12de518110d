#pragma once
// The main() of every zem program: runs the program's in-process entry with
// the standard streams and turns what escapes it into an exit status.
#include <cstddef>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "zem/base/errors.hpp"

namespace zem {

using ProgramEntry = int (*)(int argc, char** argv, std::ostream& out, std::ostream& err);

// The command line every program shares. "-h" and "--help" print the
// program's help on standard output and "--version" its name and version,
// both ending the program with status 0. Misuse (an unknown option, say)
// ends the program with status 2 and says why on standard error. An
// argument that begins with "-" (other than "-" alone) is an option: it is
// never taken as a path or another operand, unless it follows "--".

// "<name> <version> (<release date>)", the line "--version" prints.
std::string version_line(std::string_view name);

// Writes "<name>: error: <problem>" and "Try '<name> --help'." on `err`;
// returns 2, the status of misuse.
int misuse(std::ostream& err, std::string_view name, std::string_view problem);

// True for an option: an argument that begins with "-" and is not "-".
bool is_option(std::string_view arg);

// For a program with no options of its own: reads argv[1..], answers
// "-h"/"--help" (with `help`) and "--version", refuses every other option.
// Returns the status the program ends with when the command line ends it
// there, else no value, with `operands` holding the other arguments in
// order ("--" ends the options and is not an operand).
std::optional<int> read_command_line(int argc, char** argv, std::string_view name, std::string_view help,
                                     std::vector<std::string>& operands, std::ostream& out, std::ostream& err);

// For programs that allocate much (the evaluation run): starts the program
// again, same arguments, with glibc's malloc advising transparent huge pages
// for its heaps (GLIBC_TUNABLES glibc.malloc.hugetlb=1), which glibc reads
// only when a program starts. Fresh 4 KiB pages each cost a page fault,
// and in a virtual machine a costly one: ecCodes' tables alone take ten
// thousand of them. Returns (and the program goes on as it is) when the
// environment already sets glibc.malloc.hugetlb, whatever its value, or
// the program cannot be started again.
void restart_with_huge_page_heaps(char** argv);

// Starts `program` in place of this process with the arguments `argv` and
// glibc's huge-page heaps (as above: GLIBC_TUNABLES gains
// glibc.malloc.hugetlb=1 unless it sets glibc.malloc.hugetlb already).
// Returns only when `program` cannot be started, with errno telling why
// and the environment as it was. For a small program that starts a large
// one: the large one then starts once instead of twice.
void exec_with_huge_page_heaps(const char* program, char** argv);

// The path of the program `name` in the folder of the running program: the
// folder of /proc/self/exe, else that of `argv0` as the shell found it
// (looked up through PATH when it holds no slash). Empty when that folder
// cannot be told.
std::string program_beside(const std::string& name, const char* argv0);

namespace detail {
// program_beside with what it reads of the process given: `self` the
// program's own path (empty: unknown) and `path` the value of PATH (null:
// unset).
std::string program_beside(const std::string& name, const std::string& self, const char* argv0, const char* path);
}  // namespace detail

// For a thread that allocates much in small pieces (parsed tables, station
// series): glibc's huge-page heaps (above) cover the main thread's heap
// only. Another thread's heap is a region of its own that grows a page at a
// time, each page a fault. When the process runs with huge-page heaps, this
// advises transparent huge pages for the calling thread's heap and grows it
// once by `reserve` bytes, given back at once, so that the thread's later
// allocations fault in huge pages. Only an advice: where the heap is not
// laid out so (the main heap, another allocator) nothing changes.
void advise_huge_pages_for_thread_heap(std::size_t reserve = std::size_t{48} << 20);

// For a program that makes and lets go of large tables one after another
// (the evaluation run): blocks of 1 MiB and more are mapped on their own
// and handed back to the system when freed, and the heap gives back its
// free top once it passes 16 MiB. glibc otherwise keeps freed large blocks
// in its heap for reuse, where they add to the process's memory whenever
// the next table needs the room in another shape.
void limit_retained_memory() noexcept;

// Hands the heap's free memory back to the system. A large table is made
// of many small pieces (its texts); once it is let go, the heap keeps
// their room, and the next large table, which may need it in another
// shape, adds to the process's memory instead of taking its place. Called
// where a step has let go of a large table. Only when at least 256 MiB
// lie free: the pages handed back are faulted in afresh when the heap grows
// again, which for a small run costs more time than its memory is worth.
void release_free_memory() noexcept;

inline int run_program(ProgramEntry entry, int argc, char** argv) {
    try {
        return entry(argc, argv, std::cout, std::cerr);
    } catch (const ExitRequest& e) {
        return e.code;
    } catch (const std::exception& e) {
        std::cerr << trace_text(e) << "\n";
        return 1;
    } catch (...) {
        std::cerr << "unknown error\n";
        return 1;
    }
}

}  // namespace zem
