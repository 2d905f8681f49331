// Writing a compiled module the way its Python module reads: a table of imports, constants,
// functions and classes, in order, with the plumbing kept here.
//
//   KESTRUN_MODULE(update, m) {
//       m.import("sys").from("packaging.version", {"Version"}).logger();
//       m.def("helper", &helper, "arg"_a, kHelperDoc);
//       m.set("Command", Class(m, "Command", {m["Subcommand"]})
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
#include <structmember.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <any>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "native/capi.hpp"
#include "native/gil.hpp"

namespace kestrun::native {

namespace py = pybind11;
// Module files take the layer with `using namespace kestrun::native;`, which brings the
// argument literals ("name"_a) along.
using namespace pybind11::literals;

// The class a compiled method belongs to: a cell, as the __class__ cell of a Python method,
// empty until the class statement has run. A module function has none.
class ClassCell {
  public:
    ClassCell() = default;
    explicit ClassCell(py::object cell) : cell_(std::move(cell)) {}
    static ClassCell empty() { return ClassCell(checked(PyCell_New(nullptr))); }

    void fill(const py::object& cls) const {
        if (PyCell_Set(cell_.ptr(), cls.ptr()) < 0) throw py::error_already_set();
    }
    py::object get() const {
        PyObject* cls = cell_ ? PyCell_Get(cell_.ptr()) : nullptr;
        return cls ? py::reinterpret_steal<py::object>(cls) : py::none();
    }
    const py::object& cell() const { return cell_; }

  private:
    py::object cell_;
};

// A text interned once: names that code looks up, and keys and texts that it builds, on
// every call are made this way while the module loads, so that a call builds no str and
// hashes none.
inline py::str interned(const char* text) {
    return checked<py::str>(PyUnicode_InternFromString(text));
}

namespace detail {

#if PY_VERSION_HEX >= 0x030C0000
// From Python 3.12 on, where a dict's version tag is deprecated: one watcher for the
// namespaces that values were kept of, and a generation that any change of any of them (its
// end included) moves on.
struct NamespaceWatch {
    int id = -1;
    bool unavailable = false;
    std::uint64_t generation = 1;
};

inline NamespaceWatch& namespace_watch() {
    static NamespaceWatch watch;
    return watch;
}

inline int namespace_changed(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++namespace_watch().generation;
    return 0;
}
#endif

// What a kept value must match: the namespace's version tag, or the generation of changes.
inline std::uint64_t namespace_version(PyObject* globals) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)globals;
    return namespace_watch().generation;
#else
    return reinterpret_cast<PyDictObject*>(globals)->ma_version_tag;
#endif
}

// The same for a value about to be kept; 0 when the namespace can't be watched (the
// interpreter's watchers all taken): nothing is kept then.
inline std::uint64_t watched_version(PyObject* globals) {
#if PY_VERSION_HEX >= 0x030C0000
    NamespaceWatch& watch = namespace_watch();
    if (watch.id < 0 && !watch.unavailable) {
        watch.id = PyDict_AddWatcher(&namespace_changed);
        watch.unavailable = watch.id < 0;
    }
    if (watch.id < 0 || PyDict_Watch(watch.id, globals) < 0) {
        PyErr_Clear();
        return 0;
    }
#endif
    return namespace_version(globals);
}

}  // namespace detail

// A module attribute that code reads on every call (a table, a function it calls back): its
// interned name, and the value last found, kept while the namespace is unchanged. CPython
// gives a dict a new version tag with every change (tags are unique across all dicts); from
// 3.12 on, a watcher of the namespace tells of each change instead. While nothing changed,
// the kept value is still the attribute's, held by the namespace; a replaced attribute is
// seen at the next read.
class Global {
  public:
    explicit Global(const char* name) : name_(interned(name)) {}
    const py::str& name() const { return name_; }

    PyObject* kept(PyObject* globals) const {  // borrowed, or null
        if (globals == namespace_ && version_ != 0 &&
            detail::namespace_version(globals) == version_)
            return value_;
        return nullptr;
    }

    void keep(PyObject* globals, PyObject* value) const {
        namespace_ = globals;
        version_ = detail::watched_version(globals);
        value_ = value;
    }

  private:
    py::str name_;
    // Plain pointers, compared and handed out only while the version matches. The GIL
    // guards them, as it guards the namespace.
    mutable PyObject* namespace_ = nullptr;
    mutable std::uint64_t version_ = 0;
    mutable PyObject* value_ = nullptr;
};

// What a compiled function sees of the world: its module's namespace and, for a method, its
// class, as a Python function sees its globals and its __class__ cell.
class Env {
  public:
    explicit Env(py::dict globals, ClassCell owner = {},
                 std::shared_ptr<std::any> shared = std::make_shared<std::any>())
        : globals_(std::move(globals)), owner_(std::move(owner)), shared_(std::move(shared)) {}

    // The Env of one call: it borrows the shared values of the function, which outlives the
    // call, and saves a call two atomic counts. A copy or a move (one that a closure keeps,
    // say) owns them again; an Env is never assigned.
    static Env of_call(py::dict globals, ClassCell owner, const std::shared_ptr<std::any>& shared) {
        Env env(std::move(globals), std::move(owner), nullptr);
        env.values_ = &shared;
        return env;
    }
    Env(const Env& other)
        : globals_(other.globals_), owner_(other.owner_), shared_(*other.values_) {}
    Env(Env&& other) noexcept
        : globals_(std::move(other.globals_)),
          owner_(std::move(other.owner_)),
          shared_(*other.values_) {}
    Env& operator=(const Env&) = delete;
    Env& operator=(Env&&) = delete;

    const py::dict& globals() const { return globals_; }
    const ClassCell& owner() const { return owner_; }
    const std::shared_ptr<std::any>& shared_values() const { return *values_; }

    // A module attribute, read at call time; NameError as Python gives it when it is missing.
    py::object global(const char* name) const {
        PyObject* value = PyDict_GetItemString(globals_.ptr(), name);  // borrowed
        if (value == nullptr) {
            raise_error(PyExc_NameError, py::str("name '{}' is not defined").format(name));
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

    // The same for an attribute read on every call.
    py::object global(const Global& name) const {
        if (PyObject* value = name.kept(globals_.ptr()))
            return py::reinterpret_borrow<py::object>(value);
        py::object value = global(name.name());
        name.keep(globals_.ptr(), value.ptr());
        return value;
    }

    // What the module's body makes once for its functions (interned names, texts): `share`
    // stores it while the module loads, and every Env of the module's functions sees it. The
    // functions hold it, so it is freed with them (with the GIL), never after the interpreter
    // as a C++ static would be. What it holds is out of the collector's sight: no reference
    // to the module's namespace or its functions (a weak reference for those).
    template <typename Values>
    void share(Values values) const {
        **values_ = std::move(values);
    }

    template <typename Values>
    const Values& shared() const {
        const auto* values = std::any_cast<Values>(values_->get());
        if (values == nullptr)
            raise_error(PyExc_SystemError, "the module has not finished loading");
        return *values;
    }

    // super() inside a method: super(__class__, self), with Python's TypeError for a `self`
    // that is no instance of the class.
    py::object super(const py::handle& self) const {
        // super(cls, None) would make an unbound super object instead of refusing.
        if (self.is_none()) {
            raise_error(PyExc_TypeError,
                        "super(type, obj): obj must be an instance or subtype of type");
        }
        PyObject* super_type = reinterpret_cast<PyObject*>(&PySuper_Type);
        return checked(
            PyObject_CallFunctionObjArgs(super_type, owner_.get().ptr(), self.ptr(), nullptr));
    }

    Env with_owner(const ClassCell& owner) const { return Env(globals_, owner, *values_); }

  private:
    py::dict globals_;
    ClassCell owner_;
    std::shared_ptr<std::any> shared_;                    // empty in the Env of a call
    const std::shared_ptr<std::any>* values_ = &shared_;  // this Env's or the function's
};

namespace detail {

// A compiled function is two objects: the pybind11 function that converts the arguments and
// runs the C++ code, and in front of it a function object of ours that Python code sees. Ours
// holds the module's namespace and the class cell, where the collector can see them (so a
// module object that nobody uses any more is freed, cycles through its functions included),
// and carries __name__, __qualname__, __module__ and __doc__ as a Python function does. The
// C++ side reads namespace and cell through this view, which the function object fills and
// clears: the pybind11 function keeps no reference of its own.
struct FunctionScope {
    PyObject* globals = nullptr;  // borrowed from the function object
    PyObject* cell = nullptr;
    std::shared_ptr<std::any> shared;

    Env env() const {
        if (globals == nullptr) raise_error(PyExc_ReferenceError, "the function was cleared");
        ClassCell owner(py::reinterpret_borrow<py::object>(cell));
        return Env::of_call(py::reinterpret_borrow<py::dict>(globals), std::move(owner), shared);
    }
};

struct FunctionObject {
    PyObject ob_base;
    vectorcallfunc vectorcall;
    PyObject* impl;        // the pybind11 function (a capsule for a unary function)
    FunctionScope* scope;  // owned by impl; null for a function that needs no Env
    PyObject* globals;
    PyObject* cell;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* weakrefs;
};

inline FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

inline PyObject* new_reference(PyObject* object) {
    Py_INCREF(object);
    return object;
}

inline PyObject* function_call(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
    NativeCall running;
    return PyObject_Vectorcall(as_function(self)->impl, args, nargsf, kwnames);
}

// Bound like a Python function: through an instance a method, through the class itself.
inline PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return new_reference(self);
    return PyMethod_New(self, obj);
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->impl);
    Py_VISIT(f->globals);
    Py_VISIT(f->cell);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    return 0;
}

inline int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    if (f->scope != nullptr) *f->scope = FunctionScope{};
    f->scope = nullptr;
    Py_CLEAR(f->impl);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->cell);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Pickled and copied by reference, as a Python function is: its qualified name in its module.
inline PyObject* function_reduce(PyObject* self, PyObject*) {
    return new_reference(as_function(self)->qualname);
}

inline PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// __name__ and __qualname__ take texts only, as a Python function's do.
inline int set_text(PyObject*& field, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(field, new_reference(value));
    return 0;
}

inline PyObject* get_name(PyObject* self, void*) { return new_reference(as_function(self)->name); }
inline int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(as_function(self)->name, value, "__name__");
}
inline PyObject* get_qualname(PyObject* self, void*) {
    return new_reference(as_function(self)->qualname);
}
inline int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(as_function(self)->qualname, value, "__qualname__");
}

inline PyTypeObject* make_function_type() {
    static PyMemberDef members[] = {
        {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
        {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY,
         nullptr},
        {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyMethodDef methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__name__", get_name, set_name, nullptr, nullptr},
        {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
                                  {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
                                  {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                  {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
                                  {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
                                  {Py_tp_methods, methods},
                                  {Py_tp_members, members},
                                  {Py_tp_getset, getset},
                                  {0, nullptr}};
    static PyType_Spec spec = {"kestrun.native.function", sizeof(FunctionObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                   Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
                               slots};
    return reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&spec)).release().ptr());
}

// One type per extension module, made on first use and never freed: a plain pointer, so no
// destructor runs after the interpreter has gone.
inline PyTypeObject* function_type() {
    static PyTypeObject* type = make_function_type();
    return type;
}

// The function object in front of `impl`; `scope` (owned by impl, or null) is pointed at the
// namespace and cell that the new object holds. `call` runs a call of the object.
inline py::object function_object(py::object impl, FunctionScope* scope, const Env& env,
                                  const std::string& name, const std::string& qualname,
                                  py::object doc, vectorcallfunc call = function_call) {
    py::object module = py::none();
    if (PyObject* found = PyDict_GetItemString(env.globals().ptr(), "__name__")) {  // borrowed
        module = py::reinterpret_borrow<py::object>(found);
    }
    py::object self = checked(PyType_GenericAlloc(function_type(), 0));
    FunctionObject* f = as_function(self.ptr());
    f->vectorcall = call;
    f->impl = impl.release().ptr();
    f->globals = py::object(env.globals()).release().ptr();
    f->cell = py::object(env.owner().cell()).release().ptr();
    f->name = py::str(name).release().ptr();
    f->qualname = py::str(qualname).release().ptr();
    f->module = module.release().ptr();
    f->doc = doc.release().ptr();
    f->scope = scope;
    if (scope != nullptr) *scope = FunctionScope{f->globals, f->cell, env.shared_values()};
    return self;
}

// The pybind11 function, named by the qualified name so that its messages read as Python's
// ("Class.method() ..."); that also keeps "__init__" from it, which pybind11 takes for the
// constructor of a class of its own. A function that takes the Env reads it from its scope at
// each call.
template <typename R, typename... Args, typename... Extra>
py::object bind(FunctionScope*& scope, const std::string& qualname, R (*fn)(const Env&, Args...),
                const Extra&... extra) {
    auto shared = std::make_shared<FunctionScope>();
    scope = shared.get();
    return py::cpp_function(
        [shared, fn](Args... args) -> R { return fn(shared->env(), std::forward<Args>(args)...); },
        py::name(qualname.c_str()), extra...);
}

template <typename R, typename... Args, typename... Extra>
py::object bind(FunctionScope*& scope, const std::string& qualname, R (*fn)(Args...),
                const Extra&... extra) {
    scope = nullptr;
    return py::cpp_function(fn, py::name(qualname.c_str()), extra...);
}

template <typename Fn, typename... Extra>
py::object make_function(const Env& env, const char* name, const std::string& qualname, Fn fn,
                         const Extra&... extra) {
    py::options options;
    options.disable_function_signatures();
    FunctionScope* scope = nullptr;
    py::object impl = bind(scope, qualname, fn, extra...);
    py::object doc = impl.attr("__doc__");
    return function_object(std::move(impl), scope, env, name, qualname, std::move(doc));
}

// A module function of one parameter that CPython calls directly (vectorcall), for functions
// whose call must cost next to nothing: pybind11's dispatcher adds some 350 instructions to
// every call, as much as a short function's own work. The argument comes by position or by
// the parameter's name, with Python's TypeError otherwise; the __doc__ is None.
using UnaryFn = py::object (*)(const Env&, const py::handle&);

struct UnaryRecord {
    std::string name, parameter;
    UnaryFn fn;
    FunctionScope scope;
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

inline PyObject* unary_call(PyObject* self, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
    const auto* record =
        static_cast<const UnaryRecord*>(PyCapsule_GetPointer(as_function(self)->impl, nullptr));
    if (record == nullptr) return nullptr;
    PyObject* argument = only_argument(*record, args, PyVectorcall_NARGS(nargsf), kwnames);
    if (argument == nullptr) return nullptr;
    NativeCall running;
    try {
        return record->fn(record->scope.env(), argument).release().ptr();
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

inline py::object unary_function(const Env& env, const char* name, const char* parameter,
                                 detail::UnaryFn fn) {
    auto* record = new detail::UnaryRecord{name, parameter, fn, {}};
    PyObject* capsule = PyCapsule_New(record, nullptr, [](PyObject* capsule) {
        delete static_cast<detail::UnaryRecord*>(PyCapsule_GetPointer(capsule, nullptr));
    });
    if (capsule == nullptr) {
        delete record;
        throw py::error_already_set();
    }
    return detail::function_object(py::reinterpret_steal<py::object>(capsule), &record->scope, env,
                                   name, name, py::none(), &detail::unary_call);
}

// A callable that binds like a Python method (for one that is no function of this layer,
// which binds so already): the instance arrives as the first positional argument.
inline py::object instance_method(const py::handle& fn) {
    return checked(PyInstanceMethod_New(fn.ptr()));
}

// The function of a module: `m.def(...)` without the module plumbing. Also for functions
// made while the module runs (a decorator's wrapper): their __doc__ is the text given, never
// a generated signature.
template <typename Fn, typename... Extra>
py::object function(const Env& env, const char* name, Fn fn, const Extra&... extra) {
    return detail::make_function(env, name, name, fn, extra...);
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

    // Only a name that is not there is an import error; any other failure of the lookup
    // reaches the importer as it is.
    Module& bind_names(const py::object& source, const char* from,
                       std::initializer_list<const char*> names) {
        for (const char* name : names) {
            std::optional<py::object> value = lookup_attr(source, name);
            if (!value) {
                raise_error(PyExc_ImportError,
                            py::str("cannot import name '{}' from '{}'").format(name, from));
            }
            set(name, *value);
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
// which calls the metaclass Python picks (the most derived one of the bases' metaclasses) with
// the name, the bases and the namespace, a plain dict with __module__, __qualname__ and
// __doc__ set.
class Class {
  public:
    Class(const Module& module, const char* name, std::initializer_list<py::handle> bases = {},
          const py::object& doc = py::none())
        : name_(name), cell_(ClassCell::empty()), env_(module.env().with_owner(cell_)) {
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
        return set(name, member(name, fn, extra...));
    }

    template <typename Fn, typename... Extra>
    Class& classmethod(const char* name, Fn fn, const Extra&... extra) {
        return set(name, checked(PyClassMethod_New(member(name, fn, extra...).ptr())));
    }

    // A method passed through a decorator of the module, as `@decorator` in a class body.
    template <typename Fn, typename... Extra>
    Class& decorated(const py::object& decorator, const char* name, Fn fn, const Extra&... extra) {
        return set(name, decorator(member(name, fn, extra...)));
    }

    py::object make() {
        py::object cls = metaclass()(py::str(name_), bases_, ns_);
        cell_.fill(cls);
        return cls;
    }

  private:
    template <typename Fn, typename... Extra>
    py::object member(const char* name, Fn fn, const Extra&... extra) const {
        return detail::make_function(env_, name, name_ + "." + name, fn, extra...);
    }

    py::object metaclass() const {
        PyTypeObject* winner = &PyType_Type;
        for (const py::handle base : bases_) {
            PyTypeObject* meta = Py_TYPE(base.ptr());
            if (PyType_IsSubtype(winner, meta)) continue;
            if (PyType_IsSubtype(meta, winner)) {
                winner = meta;
                continue;
            }
            raise_error(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        }
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(winner));
    }

    std::string name_;
    ClassCell cell_;
    Env env_;
    py::tuple bases_;
    py::dict ns_;
};

// pybind11 keeps one state, the main interpreter's: reaching it from a subinterpreter freezes
// the process. So a subinterpreter is refused with the bare C API, before anything of pybind11
// runs, as a module that does not support them.
inline bool refused_in_subinterpreter(PyObject* module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    if (PyObject* name = PyModule_GetNameObject(module)) {
        PyErr_Format(PyExc_ImportError, "%U does not support subinterpreters", name);
        Py_DECREF(name);
    }
    return true;
}

// The module's init with Python's import semantics: an exception raised by the body reaches
// the importer as it is (pybind11's own macro turns it into ImportError), and pybind11's
// generated signatures are off, so each __doc__ is the text given.
template <typename Body>
int exec_module(PyObject* module, Body body) {
    if (refused_in_subinterpreter(module)) return -1;
    try {
        py::detail::ensure_internals();
        py::options options;
        options.disable_function_signatures();
        watch_native_threads();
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
