#include "command.hpp"

#include <string>

#include "module_state.hpp"
#include "objects.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

namespace {

constexpr const char kClosingText[] =
    "The upcoming changes in abstraction organization will align the tokens values\n"
    "of OS, platform, and model for devices. The file\n"
    "{csv_url}\n"
    "defines the known values. The above suggestions are using this file to provide\n"
    "the most likely changes required. Please compare any unknown values with the\n"
    "values in the file, and contribute any missing values to ensure the organization\n"
    "of the Kestrun libraries remains in sync.\n";

// ---- except_log ---------------------------------------------------------------------------

// inner(*args) of except_log: `wrapped` is the f that except_log was given, bound to this
// function as a method is to its instance.
py::object call_logged(const Env& env, const py::args& wrapped_and_args) {
    py::object f = wrapped_and_args[0];
    py::tuple args =
        checked<py::tuple>(PyTuple_GetSlice(wrapped_and_args.ptr(), 1, PY_SSIZE_T_MAX));
    try {
        return blocking_call_with(f, args, py::dict());
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        const Texts& t = texts_of(env);
        py::object message = py::str("{}: Exception processing file").format(args[1]);
        blocking_call_with(env.global(t.logger).attr(t.exception), py::make_tuple(message),
                           dict_of({{t.exc_info, error.value()}}));
        return py::none();
    }
}

// ---- __init__ -----------------------------------------------------------------------------

// `--threads` below 1 would leave wait_for_thread_slot waiting forever: refuse it while
// parsing. Named after the type it narrows, so a non-integer gets argparse's usual message.
py::int_ thread_count(const py::object& text) {
    py::int_ value(text);
    if (value < py::int_(1)) {
        raise_error(py::module_::import("argparse").attr("ArgumentTypeError"),
                    py::str("must be at least 1, not {}").format(value));
    }
    return value;
}

void add_options(const Env& env, const py::object& parser) {
    py::object add_argument = parser.attr("add_argument");
    py::object builtins = py::module_::import("builtins");
    add_argument("path", "nargs"_a = "?", "action"_a = "store", "type"_a = builtins.attr("str"),
                 "default"_a = ".", "help"_a = "Path to start searching for files");
    add_argument("--init", "action"_a = "store_true", "help"_a = "Only process __init__.py files");
    add_argument("--python", "action"_a = "store_true", "help"_a = "Only process Python files");
    add_argument("--yaml", "action"_a = "store_true", "help"_a = "Only process YAML files");
    add_argument("--threads", "type"_a = function(env, "int", &thread_count),
                 "default"_a = env.global("MAX_THREADS"), "action"_a = "store",
                 "help"_a = py::str("Max number of threads to run while processing files (default "
                                    "{})")
                                .format(env.global("MAX_THREADS")));
}

// ---- run ----------------------------------------------------------------------------------

struct Discovered {
    py::list init_files, python_files, yaml_files;
};

// Every regular file under `start`, in the walk's order, put in its kind by its lower-cased
// name whatever the flags.
Discovered discover(const Env& env, const py::object& start) {
    const Texts& t = texts_of(env);
    py::object os = env.global(t.os);
    py::object join = os.attr(t.path).attr(t.join);
    py::object isfile = os.attr(t.path).attr(t.isfile);
    auto ends_with = [&](const py::object& text, const py::str& ending) {
        return truthy(text.attr(t.endswith)(ending));
    };
    Discovered found;
    // `for root, _dirs, names in os.walk(start)`: any sequence of three unpacks.
    for (py::handle step : py::iter(os.attr("walk")(start))) {
        auto [dir, dirs, names] = unpack<3>(step);
        for (py::handle name : list_copy(names)) {
            py::object path = join(dir, name);
            if (!truthy(isfile(path))) continue;
            py::object lower = name.attr(t.lower)();
            if (ends_with(lower, t.yaml_ending) || ends_with(lower, t.yml_ending)) {
                found.yaml_files.append(path);
            } else if (equal(lower, t.init_file)) {
                found.init_files.append(path);
            } else if (ends_with(lower, t.py_ending)) {
                found.python_files.append(path);
            }
        }
    }
    return found;
}

// One worker per file, at most max_threads alive at once (YAML and Python together).
void start_workers(const Env& env, const py::object& self, const py::list& files, const char* check,
                   const py::object& msg_queue) {
    py::object target = self.attr(check);
    py::object thread_class = env.global("threading").attr("Thread");
    for (py::handle path : files) {
        self.attr("wait_for_thread_slot")();
        py::object worker =
            thread_class("target"_a = target, "args"_a = py::make_tuple(path, msg_queue));
        worker.attr("start")();
        self.attr("threads").attr("append")(worker);
    }
}

void drain(const py::object& logger, const py::object& msg_queue) {
    while (!truthy(msg_queue.attr("empty")())) logger.attr("warning")(msg_queue.attr("get")());
}

// ---- wait_for_thread_slot -------------------------------------------------------------------

bool bound_reached(const py::object& self) {
    py::int_ alive(py::len(self.attr("threads")));
    return alive >= self.attr("max_threads");
}

}  // namespace

py::object except_log(const Env& env, const py::object& f) {
    py::object inner = checked(PyMethod_New(function(env, "inner", &call_logged).ptr(), f.ptr()));
    // An instance method object, so that `inner` binds in a class body as a Python function
    // would, and still calls straight through when called on its own.
    return instance_method(inner);
}

void init(const Env& env, const py::object& self, const py::args& args, const py::kwargs& kwargs) {
    env.super(self).attr("__init__")(*args, **kwargs);
    add_options(env, self.attr("parser"));
    self.attr("token_paths") = py::dict();
    self.attr("threads") = py::list();
}

void run(const Env& env, const py::object& self, const py::object& args) {
    self.attr("max_threads") = args.attr("threads");
    env.global("read_tokens")();
    bool init_flag = truthy(args.attr("init"));
    bool python_flag = truthy(args.attr("python"));
    bool yaml_flag = truthy(args.attr("yaml"));
    if (!init_flag && !python_flag && !yaml_flag) init_flag = python_flag = yaml_flag = true;

    env.global("logger").attr("info")("Discovering files...");
    Discovered found = discover(env, args.attr("path"));
    auto log_found = [&](bool flag, const py::list& files, const char* kind) {
        if (flag)
            env.global("logger").attr("info")(py::str("Found {} {}").format(files.size(), kind));
    };
    log_found(init_flag, found.init_files, "__init__.py files");
    log_found(python_flag, found.python_files, "Python files");
    log_found(yaml_flag, found.yaml_files, "YAML files");

    py::object queue_class = env.global("queue").attr("Queue");
    py::object init_queue = queue_class();
    if (init_flag) {
        py::object check_init = self.attr("check_init");
        for (py::handle path : found.init_files) check_init(path, init_queue);
    }
    py::object yaml_queue = queue_class();
    if (yaml_flag) start_workers(env, self, found.yaml_files, "check_yaml", yaml_queue);
    py::object python_queue = queue_class();
    if (python_flag) start_workers(env, self, found.python_files, "check_python", python_queue);

    for (py::handle worker : list_copy(self.attr("threads"))) blocking_call(worker.attr("join"));

    py::object logger = env.global("logger");
    for (const py::object& q : {init_queue, yaml_queue, python_queue}) drain(logger, q);
    logger.attr("info")(py::str(kClosingText).attr("format")("csv_url"_a = env.global("CSV_URL")));
}

const char kWaitDoc[] =
    "\n        Block until an existing thread is finished if the max number of threads\n"
    "        already exist\n        ";

void wait_for_thread_slot(const Env& env, const py::object& self) {
    while (bound_reached(self)) {
        blocking_call(env.global("time").attr("sleep"), 0.1);
        py::object threads = self.attr("threads");
        for (py::handle worker : list_copy(threads)) {
            blocking_call(worker.attr("join"), 0);
            if (!truthy(worker.attr("is_alive")())) threads.attr("remove")(worker);
        }
    }
}

}  // namespace kestrun::migrate
