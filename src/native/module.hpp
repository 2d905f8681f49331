// Writing a compiled module the way its Python module reads: a table of imports, constants,
// functions and classes, in order, with the plumbing kept here.
//
//   KESTRUN_MODULE(update, m) {
//       m.import("sys").from("packaging.version", {"Version"}).logger();
//       m.def("helper", &helper, "arg"_a, kHelperDoc);
//       m.set("Command", native::Class(m, "Command", {m["Subcommand"]})
//                            .set("name", "update")
//                            .method("__init__", &init)
//                            .method("run", &run, "self"_a, "args"_a)
//                            .make());
//   }
//
// A function or method whose first parameter is `const Env&` receives the module's namespace
// (and, for methods, the class they belong to), so it looks names up when it runs, as Python
// code reads its globals: `env.global("logger")`, `env.super(self)`.
#pragma once

#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <any>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "native/capi.hpp"

namespace kestrun::native {

namespace py = pybind11;
// Module files take the layer with `using namespace kestrun::native;`, which brings the
// argument literals ("name"_a) along.
using namespace pybind11::literals;

// The class a compiled method belongs to, like the __class__ cell of a Python method: empty
// until the class statement has run.
class ClassCell {
  public:
    ClassCell() : cls_(std::make_shared<py::object>()) {}
    void fill(const py::object& cls) const { *cls_ = cls; }
    const py::object& get() const { return *cls_; }

  private:
    std::shared_ptr<py::object> cls_;
};

// A text interned once: names that code looks up, and keys and texts that it builds, on
// every call are made this way while the module loads, so that a call builds no str and
// hashes none.
inline py::str interned(const char* text) {
    return checked<py::str>(PyUnicode_InternFromString(text));
}

// What a compiled function sees of the world: its module's namespace and, for a method, its
// class. Each function object holds a copy, as a Python function holds its globals and its
// __class__ cell. The collector cannot see these references, so module dict -> function ->
// namespace (and class -> method -> class) are cycles it never breaks: the module and its
// classes live until the interpreter exits, as imported modules do anyway.
class Env {
  public:
    explicit Env(py::dict globals, ClassCell owner = {})
        : globals_(std::move(globals)),
          owner_(std::move(owner)),
          shared_(std::make_shared<std::any>()) {}

    const py::dict& globals() const { return globals_; }

    // A module attribute, read at call time; NameError as Python gives it when it is missing.
    py::object global(const char* name) const {
        PyObject* value = PyDict_GetItemString(globals_.ptr(), name);  // borrowed
        if (value == nullptr) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);
    }

    // The same by a name made with `interned`: one probe of the namespace, no text built.
    py::object global(const py::str& name) const {
        PyObject* value = PyDict_GetItemWithError(globals_.ptr(), name.ptr());  // borrowed
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise_error(PyExc_NameError, py::str("name '{}' is not defined").format(name));
        }
        return py::reinterpret_borrow<py::object>(value);
    }

    // What the module's body makes once for its functions (interned names, its own objects):
    // `share` stores it while the module loads, and every copy of this Env sees it. The copies
    // live in the module's function objects, so it is freed with them (with the GIL), never
    // after the interpreter as a C++ static would be.
    template <typename Values>
    void share(Values values) const {
        *shared_ = std::move(values);
    }

    template <typename Values>
    const Values& shared() const {
        const auto* values = std::any_cast<Values>(shared_.get());
        if (values == nullptr)
            raise_error(PyExc_SystemError, "the module has not finished loading");
        return *values;
    }

    // super() inside a method: super(__class__, self), with Python's TypeError for a `self`
    // that is no instance of the class.
    py::object super(const py::handle& self) const {
        // super(cls, None) would make an unbound super object instead of refusing.
        if (self.is_none()) {
            throw py::type_error("super(type, obj): obj must be an instance or subtype of type");
        }
        PyObject* super_type = reinterpret_cast<PyObject*>(&PySuper_Type);
        return checked(
            PyObject_CallFunctionObjArgs(super_type, owner_.get().ptr(), self.ptr(), nullptr));
    }

    Env with_owner(const ClassCell& owner) const {
        Env env(globals_, owner);
        env.shared_ = shared_;
        return env;
    }

  private:
    py::dict globals_;
    ClassCell owner_;
    std::shared_ptr<std::any> shared_;
};

// A module function of one parameter on CPython's own calling convention (vectorcall), for
// functions whose call must cost next to nothing: pybind11's dispatcher adds some 350
// instructions to every call, as much as a short function's own work. The argument comes by
// position or by the parameter's name, with Python's TypeError otherwise; the __doc__ is None.
using UnaryFn = py::object (*)(const Env&, const py::handle&);

namespace detail {

struct UnaryRecord {
    PyMethodDef def;
    std::string name, parameter;
    Env env;
    UnaryFn fn;
};

// The one argument of a call f(x) or f(parameter=x); nullptr with TypeError set otherwise.
inline PyObject* only_argument(const UnaryRecord& record, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    const char* name = record.name.c_str();
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", name,
                     nargs);
        return nullptr;
    }
    PyObject* argument = nargs == 1 ? args[0] : nullptr;
    const Py_ssize_t named = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < named; ++i) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(keyword, record.parameter.c_str()) != 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name,
                         keyword);
            return nullptr;
        }
        if (argument != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", name,
                         record.parameter.c_str());
            return nullptr;
        }
        argument = args[nargs + i];
    }
    if (argument == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", name,
                     record.parameter.c_str());
    }
    return argument;
}

inline PyObject* call_unary(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    const auto* record = static_cast<const UnaryRecord*>(PyCapsule_GetPointer(self, nullptr));
    PyObject* argument = only_argument(*record, args, PyVectorcall_NARGS(nargsf), kwnames);
    if (argument == nullptr) return nullptr;
    try {
        return record->fn(record->env, argument).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;  // a thread stop at exit goes on unwinding
#endif
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

}  // namespace detail

inline py::object unary_function(const Env& env, const py::handle& module_name, const char* name,
                                 const char* parameter, UnaryFn fn) {
    auto* record = new detail::UnaryRecord{{}, name, parameter, env, fn};
    // A METH_FASTCALL function is stored as a PyCFunction, as CPython's own tables do.
    auto entry = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::call_unary));
    record->def = {record->name.c_str(), entry, METH_FASTCALL | METH_KEYWORDS, nullptr};
    PyObject* owner = PyCapsule_New(record, nullptr, [](PyObject* capsule) {
        delete static_cast<detail::UnaryRecord*>(PyCapsule_GetPointer(capsule, nullptr));
    });
    if (owner == nullptr) {
        delete record;
        throw py::error_already_set();
    }
    py::object capsule = py::reinterpret_steal<py::object>(owner);
    return checked(PyCFunction_NewEx(&record->def, capsule.ptr(), module_name.ptr()));
}

namespace detail {

// pybind11 treats any function named "__init__" as the constructor of a pybind11 class, so
// the initialiser of a Python-level class is built under another name.
inline const char* internal_name(const char* name) {
    return std::string_view(name) == "__init__" ? "_init" : name;
}

template <typename R, typename... Args, typename... Extra>
py::cpp_function bind(const Env& env, const char* name, R (*fn)(const Env&, Args...),
                      const Extra&... extra) {
    return py::cpp_function(
        [env, fn](Args... args) -> R { return fn(env, std::forward<Args>(args)...); },
        py::name(internal_name(name)), extra...);
}

template <typename R, typename... Args, typename... Extra>
py::cpp_function bind(const Env&, const char* name, R (*fn)(Args...), const Extra&... extra) {
    return py::cpp_function(fn, py::name(internal_name(name)), extra...);
}

}  // namespace detail

// A function object that binds like a Python method: the instance arrives as the first
// positional argument, and derived Python classes can override it.
inline py::object instance_method(const py::handle& fn) {
    return checked(PyInstanceMethod_New(fn.ptr()));
}

// The function of a module: `m.def(...)` without the module plumbing. Also for functions
// made while the module runs (a decorator's wrapper): their __doc__ is the text given, never
// a generated signature.
template <typename Fn, typename... Extra>
py::cpp_function function(const Env& env, const char* name, Fn fn, const Extra&... extra) {
    py::options options;
    options.disable_function_signatures();
    return detail::bind(env, name, fn, extra...);
}

class Module {
  public:
    explicit Module(py::module_ module)
        : module_(std::move(module)),
          env_(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module_.ptr()))) {}

    const Env& env() const { return env_; }
    const py::module_& object() const { return module_; }
    py::object operator[](const char* name) const { return env_.global(name); }

    Module& doc(const char* text) {
        module_.doc() = py::str(text);
        return *this;
    }

    // A module attribute: a Python object or any value pybind11 converts (text, number).
    template <typename T>
    Module& set(const char* name, T&& value) {
        module_.attr(name) = std::forward<T>(value);
        return *this;
    }

    // `import name` (a dotted name binds its first part, as in Python).
    Module& import(const char* name) {
        py::module_ top = py::module_::import(name);
        std::string_view dotted(name);
        if (auto dot = dotted.find('.'); dot != std::string_view::npos) {
            top = py::module_::import(std::string(dotted.substr(0, dot)).c_str());
            return set(std::string(dotted.substr(0, dot)).c_str(), top);
        }
        return set(name, top);
    }

    // `from <from> import <names>`; leading dots make it relative to this module's package.
    Module& from(const char* from, std::initializer_list<const char*> names) {
        return bind_names(import_from(from, names), from, names);
    }

    // The same with warnings silenced while <from> loads: pkg_resources warns about its own
    // deprecation, which users of the toolkit cannot act on.
    Module& from_quietly(const char* from, std::initializer_list<const char*> names);

    // logger = logging.getLogger(__name__)
    Module& logger() {
        return set("logger",
                   py::module_::import("logging").attr("getLogger")(module_.attr("__name__")));
    }

    template <typename Fn, typename... Extra>
    Module& def(const char* name, Fn fn, const Extra&... extra) {
        return set(name, function(env_, name, fn, extra...));
    }

  private:
    py::object import_from(const char* from, std::initializer_list<const char*> names) const {
        int level = 0;
        while (from[level] == '.') ++level;
        py::tuple fromlist(names.size());
        std::size_t i = 0;
        for (const char* name : names) fromlist[i++] = py::str(name);
        return checked(PyImport_ImportModuleLevel(from + level, env_.globals().ptr(), nullptr,
                                                  fromlist.ptr(), level));
    }

    Module& bind_names(const py::object& source, const char* from,
                       std::initializer_list<const char*> names) {
        for (const char* name : names) {
            PyObject* value = PyObject_GetAttrString(source.ptr(), name);
            if (value == nullptr) {
                PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, from);
                throw py::error_already_set();
            }
            set(name, py::reinterpret_steal<py::object>(value));
        }
        return *this;
    }

    py::module_ module_;
    Env env_;
};

inline Module& Module::from_quietly(const char* from, std::initializer_list<const char*> names) {
    py::module_ warnings = py::module_::import("warnings");
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    py::object source;
    try {
        warnings.attr("simplefilter")("ignore");
        source = import_from(from, names);
    } catch (...) {
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    return bind_names(source, from, names);
}

// The class statement: attributes and methods in the order of the class body, then `make`,
// which calls the metaclass of the first base (type for none) as Python would, with
// __module__, __qualname__ and __doc__ set.
class Class {
  public:
    Class(const Module& module, const char* name, std::initializer_list<py::handle> bases = {},
          const py::object& doc = py::none())
        : name_(name), env_(module.env().with_owner(cell_)) {
        ns_["__module__"] = module.object().attr("__name__");
        ns_["__qualname__"] = py::str(name);
        ns_["__doc__"] = doc;
        bases_ = py::tuple(bases.size());
        std::size_t i = 0;
        for (const py::handle& base : bases) bases_[i++] = py::reinterpret_borrow<py::object>(base);
    }

    Class(const Module& module, const char* name, std::initializer_list<py::handle> bases,
          const char* doc)
        : Class(module, name, bases, py::str(doc)) {}

    const Env& env() const { return env_; }

    template <typename T>
    Class& set(const char* name, T&& value) {
        ns_[name] = std::forward<T>(value);
        return *this;
    }

    template <typename Fn, typename... Extra>
    Class& method(const char* name, Fn fn, const Extra&... extra) {
        return set(name, instance_method(function(env_, name, fn, extra...)));
    }

    template <typename Fn, typename... Extra>
    Class& classmethod(const char* name, Fn fn, const Extra&... extra) {
        return set(name, checked(PyClassMethod_New(function(env_, name, fn, extra...).ptr())));
    }

    // A method passed through a decorator of the module, as `@decorator` in a class body.
    template <typename Fn, typename... Extra>
    Class& decorated(const py::object& decorator, const char* name, Fn fn, const Extra&... extra) {
        return set(name, decorator(function(env_, name, fn, extra...)));
    }

    py::object make() {
        py::object meta =
            bases_.empty()
                ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))
                : py::type::of(bases_[0]);
        py::object cls = meta(py::str(name_), bases_, ns_);
        cell_.fill(cls);
        return cls;
    }

  private:
    std::string name_;
    ClassCell cell_;
    Env env_;
    py::tuple bases_;
    py::dict ns_;
};

// The module's init with Python's import semantics: an exception raised by the body reaches
// the importer as it is (pybind11's own macro turns it into ImportError), and pybind11's
// generated signatures are off, so each __doc__ is the text given.
template <typename Body>
int exec_module(PyObject* module, Body body) {
    try {
        py::detail::ensure_internals();
        py::options options;
        options.disable_function_signatures();
        Module m(py::reinterpret_borrow<py::module_>(module));
        body(m);
        return 0;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return -1;
}

}  // namespace kestrun::native

// KESTRUN_MODULE(name, m) { ... }: the module `name` (its last import path part), built by
// the body from `kestrun::native::Module& m`. Multi-phase init, so an installer may put
// another object in the module's place in sys.modules while the body runs.
#define KESTRUN_MODULE(name, variable)                                                            \
    static void kestrun_module_body_##name(::kestrun::native::Module&);                           \
    static int kestrun_module_exec_##name(PyObject* module) {                                     \
        return ::kestrun::native::exec_module(module, &kestrun_module_body_##name);               \
    }                                                                                             \
    PYBIND11_PLUGIN_IMPL(name) {                                                                  \
        PYBIND11_CHECK_PYTHON_VERSION                                                             \
        static PyModuleDef_Slot slots[] = {{Py_mod_exec, (void*)&kestrun_module_exec_##name},     \
                                           {0, nullptr}};                                         \
        static PyModuleDef def{                                                                   \
            PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr}; \
        return PyModuleDef_Init(&def);                                                            \
    }                                                                                             \
    static void kestrun_module_body_##name(::kestrun::native::Module& variable)
