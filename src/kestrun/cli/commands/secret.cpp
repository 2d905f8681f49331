// kestrun.cli.commands.secret: the `secret` command group. Its members are whatever installed
// packages register under the entry-point group named below; the host loads them.
#include "native/module.hpp"

using namespace kestrun::native;

namespace {

const char kSecretCommandDoc[] = " Command for working with secret strings. ";

}  // namespace

KESTRUN_MODULE(secret, m) {
    m.from("..base", {"CommandWithSubcommands"});
    m.set("SecretCommand",
          Class(m, "SecretCommand", {m["CommandWithSubcommands"]}, kSecretCommandDoc)
              .set("name", "secret")
              .set("help", "utilities for working with secret strings.")
              .set("SUBCOMMANDS", py::list())
              .set("SUBCMDS_ENTRYPOINT", "kestrun.cli.commands.secret")
              .make());
}
