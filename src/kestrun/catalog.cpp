// kestrun.catalog: the distribution names that make up an installation of the toolkit.
//
// Each function builds a new list on every call, so callers may change what they get.
#include "native/module.hpp"

using namespace kestrun::native;

namespace {

const char kModuleDoc[] = " This module contains information regarding kestrun packages ";

const char kGetRequiredPackagesDoc[] = "Return list of package names required to install Kestrun";
py::list get_required_packages() {
    return text_list({"kestrun",
                      "kestrun.talvex",
                      "kestrun.trelis",
                      "kestrun.async",
                      "kestrun.connections",
                      "kestrun.datastructures",
                      "kestrun.jobwick",
                      "kestrun.wipora",
                      "kestrun.log",
                      "kestrun.reporter",
                      "kestrun.results",
                      "kestrun.tcl",
                      "kestrun.topology",
                      "kestrun.utils",
                      "lumora",
                      "lumora.libs.clean",
                      "lumora.libs.conf",
                      "lumora.libs.shuttleutils",
                      "lumora.libs.health",
                      "lumora.libs.ops",
                      "lumora.libs.parser",
                      "lumora.libs.sdk",
                      "lumora.flowmill",
                      "tavrel",
                      "tavrel.plugins"});
}

const char kGetLumoraLegacyPackagesDoc[] =
    "Return list of package names required to install old versions of Kestrun";
py::list get_lumora_legacy_packages() {
    return text_list({"lumora", "lumora.abstract", "lumora.vexform", "lumora.libs.parser",
                      "lumora.qoltree", "lumora.telemetry", "lumora.libs.telemetry", "lumora.conf",
                      "lumora.ops", "lumora.harness", "lumora.quolith", "lumora.utils",
                      "lumora.libs.conf", "lumora.libs.ops", "lumora.libs.sdk",
                      "lumora.libs.shuttleutils", "lumora.flowmill"});
}

const char kGetOptionalPackagesDoc[] =
    "Return list of optional package names that may be required to install kestrun";
py::list get_optional_packages() {
    return text_list({"webport", "modelport", "modeldiff", "lumora.flowmill", "lumora.telemetry",
                      "kestrun.contrib"});
}

}  // namespace

KESTRUN_MODULE(catalog, m) {
    m.doc(kModuleDoc);
    m.def("get_required_packages", &get_required_packages, kGetRequiredPackagesDoc);
    m.def("get_lumora_legacy_packages", &get_lumora_legacy_packages, kGetLumoraLegacyPackagesDoc);
    m.def("get_optional_packages", &get_optional_packages, kGetOptionalPackagesDoc);
}
