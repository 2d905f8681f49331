/*
 * Gathers once what later calls would otherwise import or build again. make_state takes over the
 * weak references, then adds the builtins module, the encoding facts and the prepared lines and
 * dicts; a failed import throws, so no half-filled State is returned.
 */
#include "module_state.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

namespace {

DefaultEncoding default_encoding() {
    DefaultEncoding encoding;
    py::object flags = py::module_::import("sys").attr("flags");
    encoding.utf8_mode = truthy(flags.attr("utf8_mode"));
    // Python before 3.10 lacks this flag; None then reads as false.
    encoding.warn_default_encoding = truthy(getattr_or(flags, "warn_default_encoding", py::none()));
    // _locale.getencoding is what open() asks from 3.11 on; before, locale's own function.
    encoding.locale_encoding =
        getattr_or(py::module_::import("_locale"), "getencoding", py::none());
    if (encoding.locale_encoding.is_none()) {
        // Passing False keeps getpreferredencoding from changing the process locale, and the
        // partial takes no arguments, just like getencoding.
        encoding.locale_encoding =
            py::module_::import("functools")
                .attr("partial")(py::module_::import("locale").attr("getpreferredencoding"), false);
    }
    encoding.codec_lookup = py::module_::import("codecs").attr("lookup");
    return encoding;
}

}  // namespace

State make_state(Own own) {
    State state;
    state.own = std::move(own);
    state.builtins = py::module_::import("builtins");
    state.encoding = default_encoding();
    state.check_lines = make_check_lines();
    state.package_lines = make_package_lines();
    state.fixed_tokens = make_fixed_tokens(state.text);
    return state;
}

}  // namespace kestrun::migrate
