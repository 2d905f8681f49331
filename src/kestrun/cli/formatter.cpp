// kestrun.cli.formatter: argparse help in the toolkit's layout.
//
//   CustomHelpFormatter(argparse.HelpFormatter)
//     __init__                    100 columns unless a width is given; the widest-entry
//                                 measure starts at 35, so the help column is at
//                                 min(37, max_help_position): 24 by default
//     add_usage                   "Usage:" on a line of its own
//     _format_action              no header line for an empty invocation
//     _format_action_invocation   "-X, --xxx [FILE]"
//
// The entry layout is the standard one, rebuilt on the base's helpers that every supported
// argparse has (_expand_help, _split_lines, _iter_indented_subactions, _join_parts,
// _metavar_formatter, _format_args, _get_default_metavar_for_*), and formatted with Python's
// own % so that widths behave exactly as in the base.
#include "native/module.hpp"

using namespace kestrun::native;

namespace {

constexpr long kDefaultWidth = 100;
constexpr long kActionMaxLength = 35;
constexpr const char* kUsagePrefix = "Usage:\n  ";

py::str percent(const char* format, const py::tuple& values) {
    return checked<py::str>(PyUnicode_Format(py::str(format).ptr(), values.ptr()));
}

// min() and max() of two values as Python gives them: the first one on a tie.
py::object smaller(const py::object& a, const py::object& b) { return b < a ? b : a; }
py::object larger(const py::object& a, const py::object& b) { return b > a ? b : a; }

// A width given as the fourth positional argument is a width too: adding the keyword then
// would fail the call with "multiple values for argument 'width'".
void init(const Env& env, py::object self, py::args args, py::kwargs kwargs) {
    if (!kwargs.contains("width") && args.size() < 4) kwargs["width"] = kDefaultWidth;
    env.super(self).attr("__init__")(*args, **kwargs);
    self.attr("_action_max_length") = kActionMaxLength;
}

const char kAddUsageDoc[] = "usage: -> Usage:\n";
py::object add_usage(const Env& env, py::object self, py::object usage, py::object actions,
                     py::object groups, py::object prefix) {
    return env.super(self).attr("add_usage")(usage, actions, groups, prefix);
}

const char kFormatActionDoc[] = "An empty metavar no longer wastes a line";
py::object format_action(py::object self, py::object action) {
    // An action can be its own subaction: the recursion below must end in RecursionError.
    RecursiveCall guard(" while formatting help");
    // Python arithmetic on the base's fields, so no value of theirs can overflow here.
    const py::int_ two(2);
    const py::object max_length = self.attr("_action_max_length");
    const py::object help_position = smaller(max_length + two, self.attr("_max_help_position"));
    const py::object width = self.attr("_width");
    const py::object help_width = larger(width - help_position, py::int_(11));
    const py::object indent = self.attr("_current_indent");
    const py::object action_width = help_position - indent - two;
    py::object invocation = self.attr("_format_action_invocation")(action);
    const bool has_help = truthy(action.attr("help"));

    py::list parts;
    py::str header("");
    py::object indent_first = py::int_(0);
    if (truthy(invocation)) {
        if (!has_help) {
            header = percent("%*s%s\n", py::make_tuple(indent, "", invocation));
        } else if (py::int_(py::len(invocation)) <= action_width) {
            header = percent("%*s%-*s  ", py::make_tuple(indent, "", action_width, invocation));
        } else {
            header = percent("%*s%s\n", py::make_tuple(indent, "", invocation));
            indent_first = help_position;
        }
        parts.append(header);
    }

    // A help text of white space only splits into no lines: the entry then ends as one
    // without help, rather than failing on a missing first line.
    py::list lines;
    if (has_help) {
        py::object text = self.attr("_expand_help")(action);
        lines = list_copy(self.attr("_split_lines")(text, help_width));
    }
    if (!lines.empty()) {
        parts.append(percent("%*s%s\n", py::make_tuple(indent_first, "", lines[0])));
        for (std::size_t i = 1; i < lines.size(); ++i) {
            parts.append(percent("%*s%s\n", py::make_tuple(help_position, "", lines[i])));
        }
    } else if (py::len(header) > 0 && !truthy(header.attr("endswith")("\n"))) {
        parts.append(py::str("\n"));
    }

    // The generator indents around each item it yields, so each subaction is formatted
    // while it is suspended.
    py::object subactions =
        checked(PyObject_GetIter(self.attr("_iter_indented_subactions")(action).ptr()));
    while (PyObject* item = PyIter_Next(subactions.ptr())) {
        py::object subaction = py::reinterpret_steal<py::object>(item);
        parts.append(self.attr("_format_action")(subaction));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return self.attr("_join_parts")(parts);
}

const char kFormatActionInvocationDoc[] = "-X [FILE], --xxx [FILE] -> -X, --xxx [FILE]";
py::object format_action_invocation(py::object self, py::object action) {
    py::object option_strings = action.attr("option_strings");
    if (!truthy(option_strings)) {
        py::object fallback = self.attr("_get_default_metavar_for_positional")(action);
        py::object metavars = self.attr("_metavar_formatter")(action, fallback)(1);
        auto [metavar] = unpack<1>(metavars);
        return metavar;
    }
    if (equal(action.attr("nargs"), py::int_(0))) return joined(", ", option_strings);
    py::object fallback = self.attr("_get_default_metavar_for_optional")(action);
    py::object args_text = self.attr("_format_args")(action, fallback);
    return percent("%s %s", py::make_tuple(joined(", ", option_strings), args_text));
}

}  // namespace

KESTRUN_MODULE(formatter, m) {
    m.import("argparse");
    m.set("CustomHelpFormatter",
          Class(m, "CustomHelpFormatter", {m["argparse"].attr("HelpFormatter")})
              .method("__init__", &init)
              .method("add_usage", &add_usage, "self"_a, "usage"_a, "actions"_a, "groups"_a,
                      "prefix"_a = kUsagePrefix, kAddUsageDoc)
              .method("_format_action", &format_action, "self"_a, "action"_a, kFormatActionDoc)
              .method("_format_action_invocation", &format_action_invocation, "self"_a, "action"_a,
                      kFormatActionInvocationDoc)
              .make());
}
