"""Prints where, relative to an install prefix, this interpreter looks for packages."""
import sys
import sysconfig

schemes = sysconfig.get_scheme_names()
if sys.prefix != sys.base_prefix:
    # A virtual environment: its own site-packages.
    scheme = "venv" if "venv" in schemes else "posix_prefix"
elif "deb_system" in schemes:
    # Debian's interpreter: lib/python3.X/dist-packages is on its path under
    # /usr/local and /usr alike (site-packages is not).
    print(f"lib/python{sys.version_info[0]}.{sys.version_info[1]}/dist-packages")
    sys.exit(0)
else:
    scheme = "posix_prefix"
print(sysconfig.get_path("platlib", scheme, vars={"base": "", "platbase": ""}).lstrip("/"))
