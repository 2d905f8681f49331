"""Import-time helpers."""
import warnings

__all__ = ["iter_entry_points", "on_import"]


def on_import(fn):
    """Run `fn` (no arguments) as part of importing the module that applies this decorator.

    The importing module's body runs inside the import machinery, which takes the module's
    final object from `sys.modules` once the body has finished (extension modules use
    multi-phase initialisation), so an installer may put a replacement object there.
    """
    fn()
    return fn


def iter_entry_points(group):
    """Entry points of `group` in installation order, as setuptools' pkg_resources lists them."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import pkg_resources
    return pkg_resources.iter_entry_points(group=group)


def entry_points(group):
    """Entry points of `group` without importing pkg_resources (fast, for the CLI host)."""
    from importlib import metadata

    eps = metadata.entry_points()
    if hasattr(eps, "select"):
        return list(eps.select(group=group))
    return list(eps.get(group, []))
