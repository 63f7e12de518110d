/*
 * Turns a program's argument list into a JSON-like object of values, and builds the usage, help
 * and error texts from the same list of declared arguments. The add_ calls fill that list and the
 * subcommand list, and their order sets both the order of the texts and the order in which
 * positionals are filled. parse() runs parse_into() over the main parser's arguments and, when a
 * subcommand was named, runs the subcommand's parser over what follows it, both writing into one
 * values object. Problems travel back as plain text, with an empty string for success and two
 * reserved strings for help and version; parse() alone prints and chooses the exit status.
 */
#include "zem/base/argparse.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "zem/base/program.hpp"
#include "zem/base/text.hpp"

namespace zem::argparse {

namespace {

constexpr std::size_t kHelpColumn = 24;

// Changes ASCII letters only, whatever the locale; digits, "_" and other bytes stay as they are,
// so "dry_run" gives "DRY_RUN".
std::string upper_dest(const std::string& dest) {
    std::string out = dest;
    for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

// "  invocation            help" with the help at column 24, or on the next
// line when the invocation is too long.
void append_item(std::string& out, const std::string& invocation, const std::string& help, std::size_t indent = 2) {
    // The width counts the indent. At indent 2 an invocation of 20 characters ends at column 22
    // and still leaves two blanks before column 24; one of 21 characters sends its help to the
    // next line.
    const std::size_t width = indent + invocation.size();
    out.append(indent, ' ');
    out += invocation;
    if (help.empty()) {
        out += '\n';
        return;
    }
    if (width + 2 <= kHelpColumn) {
        out.append(kHelpColumn - width, ' ');
    } else {
        out += '\n';
        out.append(kHelpColumn, ' ');
    }
    out += help;
    out += '\n';
}

// Accepts "-5", "-.5" and "-1.5", but not "-1e3" or "-inf", which therefore count as options when
// they stand as a separate argument. An option can still receive those with the "=" form, as in
// "--opt=-1e3". At least one digit is needed, so "-." is no number.
bool looks_like_negative_number(const std::string& s) {
    if (s.size() < 2 || s[0] != '-') return false;
    bool digit = false, dot = false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] >= '0' && s[i] <= '9') {
            digit = true;
        } else if (s[i] == '.' && !dot) {
            dot = true;
        } else {
            return false;
        }
    }
    return digit;
}

// A lone "-" is not an option, so it can be a positional or an option's value.
bool is_option_like(const std::string& s) { return s.size() > 1 && s[0] == '-' && !looks_like_negative_number(s); }

std::optional<long long> parse_int(const std::string& text) {
    const std::string t = py_strip(text);
    std::string_view v = t;
    // from_chars reads a leading "-" but not a leading "+", so the plus is taken off first.
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    long long n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be used up, so "12x" and "1.5" are refused. A number too large for long
    // long sets ec and is refused too, not clamped.
    if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
    return n;
}

// A real number as the command line writes it; nullopt when it is none.
std::optional<double> parse_real(const std::string& text) {
    const std::string t = py_lower(py_strip(text));
    if (t.empty()) return std::nullopt;
    const std::size_t sign = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    const std::string body = t.substr(sign);
    const double negative = sign && t[0] == '-' ? -1.0 : 1.0;
    // The special words are matched by hand before the character check below, which would refuse
    // their letters. The sign of a NaN is dropped, while "-inf" keeps its own.
    if (body == "nan") return std::nan("");
    if (body == "inf" || body == "infinity") return negative * HUGE_VAL;
    // Keeps from_chars away from other spellings it knows, such as "nan(...)". Passing this check
    // does not make a number: "1e" or "1-2" is refused below because characters are left over, and
    // "1e999" because it is out of range.
    if (body.empty() || body.find_first_not_of("0123456789.e+-") != std::string::npos) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(t.data() + (t[0] == '+' ? 1 : 0), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

}  // namespace

Parser::Parser(std::string prog, std::string description, std::string epilog)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {}

// `names` must hold at least one name. The dest comes from the first long name, else from the
// first name: "-n", "--dry-run" gives "dry_run", and "-v" alone gives "v". The value and choice
// variants build on this method and then change the entry it has just appended, so the append must
// stay its last step.
void Parser::add_flag(std::vector<std::string> names, std::string help) {
    Argument a;
    a.names = std::move(names);
    a.help = std::move(help);
    std::string dest = a.names.front();
    for (const auto& n : a.names) {
        if (n.rfind("--", 0) == 0) {
            dest = n;
            break;
        }
    }
    dest.erase(0, dest.find_first_not_of('-'));
    std::replace(dest.begin(), dest.end(), '-', '_');
    a.dest = dest;
    arguments_.push_back(std::move(a));
}

void Parser::add_option(std::vector<std::string> names, std::string help, bool integer) {
    add_flag(std::move(names), std::move(help));
    arguments_.back().kind = Argument::Kind::value;
    arguments_.back().integer = integer;
}

void Parser::add_real_option(std::vector<std::string> names, std::string help) {
    add_option(std::move(names), std::move(help));
    arguments_.back().real = true;
}

void Parser::add_choice_option(std::vector<std::string> names, std::string help, std::vector<std::string> choices) {
    add_option(std::move(names), std::move(help));
    arguments_.back().choices = std::move(choices);
}

void Parser::add_positional(std::string name, std::string help) {
    Argument a;
    a.dest = std::move(name);
    a.help = std::move(help);
    a.kind = Argument::Kind::positional;
    arguments_.push_back(std::move(a));
}

void Parser::add_version() { version_ = true; }

// The parser is held by pointer so that the returned reference stays valid when later subcommands
// make the vector grow. Its program name is the full one, "prog name", which its usage and errors
// then show. Names and helps are kept in two lists under the same index, so both must be appended
// together.
Parser& Parser::add_subcommand(std::string name, std::string help) {
    auto sub = std::make_unique<Parser>(prog_ + " " + name);
    Parser& ref = *sub;
    subcommands_.emplace_back(std::move(name), std::move(sub));
    sub_helps_.push_back(std::move(help));
    return ref;
}

void Parser::set_subcommand_dest(std::string dest, std::string help) {
    sub_dest_ = std::move(dest);
    sub_help_ = std::move(help);
}

// The doubled braces are fmt's escape for literal ones: choices a and b give "{a,b}".
std::string Parser::metavar(const Argument& a) const {
    if (!a.choices.empty()) return fmt::format("{{{}}}", join(a.choices, ","));
    return a.kind == Argument::Kind::positional ? a.dest : upper_dest(a.dest);
}

// Repeats the value's name after each spelling, as in "-o OUT, --out OUT".
std::string Parser::invocation(const Argument& a) const {
    if (a.kind == Argument::Kind::positional) return a.dest;
    std::string out;
    for (const auto& n : a.names) {
        if (!out.empty()) out += ", ";
        out += n;
        if (a.kind == Argument::Kind::value) {
            out += ' ';
            out += metavar(a);
        }
    }
    return out;
}

std::string Parser::format_usage() const {
    std::vector<std::string> optionals = {"[-h]"};
    if (version_) optionals.push_back("[--version]");
    for (const auto& a : arguments_) {
        if (a.kind == Argument::Kind::positional) continue;
        std::string part = "[" + a.names.front();
        if (a.kind == Argument::Kind::value) {
            part += ' ';
            part += metavar(a);
        }
        optionals.push_back(part + "]");
    }
    std::vector<std::string> positionals;
    for (const auto& a : arguments_) {
        if (a.kind == Argument::Kind::positional) positionals.push_back(a.dest);
    }
    if (!subcommands_.empty()) {
        std::vector<std::string> names;
        for (const auto& [n, p] : subcommands_) names.push_back(n);
        positionals.push_back(fmt::format("{{{}}} ...", join(names, ",")));
    }
    const std::string prefix = "usage: ";
    std::string one_line = prefix + prog_;
    for (const auto& part : optionals) one_line += " " + part;
    for (const auto& part : positionals) one_line += " " + part;
    // A usage longer than a terminal line is wrapped, its parts aligned
    // under the first one after the program name.
    constexpr std::size_t kTextWidth = 80;
    if (one_line.size() <= kTextWidth) return one_line + "\n";
    // One wider than the prefix and program name, so wrapped parts line up with the first part,
    // which follows a blank.
    const std::string indent(prefix.size() + prog_.size() + 1, ' ');
    std::string out;
    auto add_lines = [&](const std::vector<std::string>& parts, std::string line) {
        for (const auto& part : parts) {
            // The second condition keeps a part that is too long for any line from being wrapped
            // again and again: it stays on a line that holds nothing else yet, even if it runs
            // past the limit.
            if (line.size() + 1 + part.size() > kTextWidth && line.size() > indent.size()) {
                out += line + "\n";
                line = indent + part;
            } else {
                // A line that is only the indent gets no extra blank, since the indent already
                // ends where parts begin. The first line is one character shorter and does need
                // it.
                line += (line.size() == indent.size() && line.find_first_not_of(' ') == std::string::npos ? "" : " ") +
                        part;
            }
        }
        out += line + "\n";
    };
    add_lines(optionals, prefix + prog_);
    // Positionals begin on a line of their own in a wrapped usage, even if they would fit after
    // the last option.
    if (!positionals.empty()) add_lines(positionals, indent);
    return out;
}

std::string Parser::format_help() const {
    std::string out = format_usage();
    if (!description_.empty()) out += "\n" + description_ + "\n";
    const bool has_positionals =
        !subcommands_.empty() || std::any_of(arguments_.begin(), arguments_.end(), [](const Argument& a) {
            return a.kind == Argument::Kind::positional;
        });
    if (has_positionals) {
        out += "\npositional arguments:\n";
        for (const auto& a : arguments_) {
            if (a.kind == Argument::Kind::positional) append_item(out, a.dest, a.help);
        }
        if (!subcommands_.empty()) {
            std::vector<std::string> names;
            for (const auto& [n, p] : subcommands_) names.push_back(n);
            std::string choices = "{";
            choices += join(names, ",");
            choices += '}';
            append_item(out, choices, sub_help_);
            // Subcommands are indented by 4 under their group, but their helps still start at the
            // shared column.
            for (std::size_t i = 0; i < subcommands_.size(); ++i) {
                append_item(out, subcommands_[i].first, sub_helps_[i], 4);
            }
        }
    }
    out += "\noptions:\n";
    append_item(out, "-h, --help", "show this help message and exit");
    if (version_) append_item(out, "--version", "show program's version number and exit");
    for (const auto& a : arguments_) {
        if (a.kind != Argument::Kind::positional) append_item(out, invocation(a), a.help);
    }
    if (!epilog_.empty()) out += "\n" + epilog_;
    if (!out.empty() && out.back() != '\n') out += "\n";
    return out;
}

const Parser::Argument* Parser::find_option(const std::string& name) const {
    for (const auto& a : arguments_) {
        if (std::find(a.names.begin(), a.names.end(), name) != a.names.end()) return &a;
    }
    return nullptr;
}

std::string Parser::parse_into(const std::vector<std::string>& args, Value& values, const Parser*& sub,
                               std::vector<std::string>& rest) const {
    // Seeds each flag and option so that a caller can tell "not given" from a value without
    // testing for the key. Positionals need no seed, as a missing one is an error. A subcommand's
    // parser seeds the same object after the main one has filled it, so a dest used by both would
    // lose the main parser's value.
    for (const auto& a : arguments_) {
        if (a.kind == Argument::Kind::flag) values[a.dest] = false;
        if (a.kind == Argument::Kind::value) values[a.dest] = nullptr;
    }
    if (!subcommands_.empty()) values[sub_dest_] = nullptr;

    // Collected and not reported at once, so that a later "-h" still gives help and a bad value or
    // a missing positional is reported first.
    std::vector<std::string> unrecognized;
    std::vector<const Argument*> positionals;
    for (const auto& a : arguments_) {
        if (a.kind == Argument::Kind::positional) positionals.push_back(&a);
    }
    std::size_t next_positional = 0;
    bool only_positionals = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Only the first "--" is dropped; a second one is an ordinary positional.
        if (!only_positionals && arg == "--") {
            only_positionals = true;
            continue;
        }
        if (!only_positionals && is_option_like(arg)) {
            if (arg == "-h" || arg == "--help") return "-h";
            if (version_ && arg == "--version") return "--version";
            std::string name = arg;
            std::optional<std::string> attached;
            // Split at the first "=" and for long names only: "--out=a=b" gives "a=b", and
            // "--out=" gives an empty value that still counts as given. A short "-o=x" is looked
            // up whole.
            if (const auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
                name = arg.substr(0, eq);
                attached = arg.substr(eq + 1);
            }
            const Argument* a = find_option(name);
            if (!a) {
                // Only this argument is set aside; a value meant for the unknown option is then
                // read as a positional or a subcommand name.
                unrecognized.push_back(arg);
                continue;
            }
            if (a->kind == Argument::Kind::flag) {
                if (attached) return fmt::format("argument {}: ignored explicit argument '{}'", invocation(*a), *attached);
                values[a->dest] = true;
                continue;
            }
            std::string value;
            if (attached) {
                value = *attached;
            } else if (i + 1 < args.size() && !is_option_like(args[i + 1]) && args[i + 1] != "--") {
                // Steps over the value so that the loop does not read it again. A negative number
                // such as "-5" is accepted here, since it does not look like an option.
                value = args[++i];
            } else {
                return fmt::format("argument {}: expected one argument", invocation(*a));
            }
            // Numbers are stored as numbers, all else as text. An option given twice keeps its
            // last value.
            if (a->integer) {
                const auto n = parse_int(value);
                if (!n) return fmt::format("argument {}: invalid int value: '{}'", invocation(*a), value);
                values[a->dest] = *n;
            } else if (a->real) {
                const auto x = parse_real(value);
                if (!x) return fmt::format("argument {}: invalid float value: '{}'", invocation(*a), value);
                values[a->dest] = *x;
            } else if (!a->choices.empty()) {
                if (std::find(a->choices.begin(), a->choices.end(), value) == a->choices.end()) {
                    std::vector<std::string> quoted;
                    for (const auto& c : a->choices) quoted.push_back("'" + c + "'");
                    return fmt::format("argument {}: invalid choice: '{}' (choose from {})", invocation(*a), value,
                                       join(quoted, ", "));
                }
                values[a->dest] = value;
            } else {
                values[a->dest] = value;
            }
            continue;
        }
        // Positionals are filled before a subcommand name is looked for, so in a parser with both
        // the name comes after all of them.
        if (next_positional < positionals.size()) {
            values[positionals[next_positional++]->dest] = arg;
            continue;
        }
        if (!subcommands_.empty() && values[sub_dest_].is_null()) {
            auto it = std::find_if(subcommands_.begin(), subcommands_.end(),
                                   [&](const auto& s) { return s.first == arg; });
            if (it == subcommands_.end()) {
                std::vector<std::string> quoted;
                for (const auto& [n, p] : subcommands_) quoted.push_back("'" + n + "'");
                return fmt::format("argument {}: invalid choice: '{}' (choose from {})", sub_dest_, arg,
                                   join(quoted, ", "));
            }
            values[sub_dest_] = arg;
            sub = it->second.get();
            // Everything after the name belongs to the subcommand, options included, so the main
            // parser's own options must stand before it. A "--" seen earlier has no effect on
            // these arguments.
            rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        unrecognized.push_back(arg);
    }
    // Leaving out the subcommand is no error here: its dest stays null, and a program that
    // requires one has to check that itself.
    if (next_positional < positionals.size()) {
        std::vector<std::string> missing;
        for (std::size_t k = next_positional; k < positionals.size(); ++k) missing.push_back(positionals[k]->dest);
        return "the following arguments are required: " + join(missing, ", ");
    }
    if (!unrecognized.empty()) return "unrecognized arguments: " + join(unrecognized, " ");
    return "";
}

std::string Parser::format_error(const std::string& problem) const {
    return format_usage() + prog_ + ": error: " + problem + "\n";
}

Parser::Result Parser::parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const {
    Result result;
    const Parser* sub = nullptr;
    std::vector<std::string> rest;
    std::string problem = parse_into(args, result.values, sub, rest);
    const Parser* failing = this;
    // The subcommand's arguments are read only if the main parser found no problem, so an unknown
    // option before the name wins over a "-h" after it. `failing` chooses whose usage or help is
    // printed. The test for unrecognized arguments compares the start of the message, so its
    // wording must stay the same as in parse_into().
    if (problem.empty() && sub) {
        const Parser* deeper = nullptr;
        std::vector<std::string> none;
        problem = sub->parse_into(rest, result.values, deeper, none);
        failing = sub;
        // Arguments the subcommand does not know are the main parser's problem.
        if (problem.rfind("unrecognized arguments: ", 0) == 0) failing = this;
    }
    if (problem == "-h") {
        out << failing->format_help();
        result.exit_status = 0;
    } else if (problem == "--version") {
        out << version_line(prog_) << "\n";
        result.exit_status = 0;
    } else if (!problem.empty()) {
        err << failing->format_error(problem);
        result.exit_status = 2;
    }
    // Without an exit status the parse succeeded. With one, the values may be only partly filled,
    // because reading stops at the first error, help or version request.
    return result;
}

}  // namespace zem::argparse
