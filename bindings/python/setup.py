"""Builds the wheel. scripts/package first puts the library in zorvane/ and
names its platform in ZORVANE_WHEEL_PLATFORM: a wheel that carries machine
code is a platform wheel tagged for that platform, never py3-none-any.
Without it the wheel is the pure binding, which finds an installed library."""
import os

from setuptools import setup
from setuptools.dist import Distribution

platform = os.environ.get("ZORVANE_WHEEL_PLATFORM")
options = {}
if platform:
    from wheel.bdist_wheel import bdist_wheel

    class LibraryInside(Distribution):
        def has_ext_modules(self):
            return True  # the library: installed as platform code

    class PlatformWheel(bdist_wheel):
        def get_tag(self):
            return "py3", "none", platform  # ctypes only: any Python 3, no ABI of its own

    options = {"distclass": LibraryInside, "cmdclass": {"bdist_wheel": PlatformWheel}}

setup(**options)
