// kestrun.cli.commands.validate: the `validate` command group. Its members are whatever
// installed packages register under the entry-point group named below; the host loads them.
#include "native/module.hpp"

using namespace kestrun::native;

KESTRUN_MODULE(validate, m) {
    m.from("..base", {"CommandWithSubcommands"});
    m.set("ValidateCommand", Class(m, "ValidateCommand", {m["CommandWithSubcommands"]})
                                 .set("name", "validate")
                                 .set("help", "utilities that help to validate input files")
                                 .set("SUBCOMMANDS", py::list())
                                 .set("SUBCMDS_ENTRYPOINT", "kestrun.cli.commands.validate")
                                 .make());
}
