"""Every public name of the package has a docstring, so the reference documents it."""
import inspect

import tessara
import tessara.metrics
import tessara.models
import tessara.plot
import tessara.results
import tessara.sweep


def public_names():
    for module in (tessara, tessara.metrics, tessara.models, tessara.plot, tessara.results, tessara.sweep):
        names = getattr(module, "__all__", None) or [n for n in vars(module) if not n.startswith("_")]
        for name in names:
            value = getattr(module, name)
            if inspect.ismodule(value):
                continue
            if getattr(value, "__module__", module.__name__).split(".")[0] != "tessara":
                continue  # numpy, typing, ... imported for use
            yield f"{module.__name__}.{name}", value
            if inspect.isclass(value):
                for member, attribute in vars(value).items():
                    if not member.startswith("_") and (callable(attribute) or isinstance(attribute, property)):
                        yield f"{module.__name__}.{name}.{member}", attribute


def test_every_public_name_has_a_docstring():
    missing = sorted({name for name, value in public_names() if not inspect.getdoc(value)})
    assert not missing, "no docstring: " + ", ".join(missing)
