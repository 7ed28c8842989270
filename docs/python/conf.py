# Sphinx configuration of the Python package's reference (built by `make docs`).
import os
import sys

sys.path.insert(0, os.environ.get("TESSARA_PYTHONPATH", ""))

project = "tessara"
extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon"]
autodoc_default_options = {"members": True, "undoc-members": False, "show-inheritance": True}
autodoc_mock_imports = []
html_theme = "alabaster"
exclude_patterns = ["_build"]
nitpicky = False
napoleon_use_ivar = True
