"""A tour of the module: what it is, and what it refuses."""
import _vor

print(f"_vor {_vor.__version__}: {_vor.__doc__}")
print(f"has_jit={_vor.has_jit} has_opencl={_vor.has_opencl}")
print()
print("Refusal codes (Error.code):")
for code in _vor.errc:
    print(f"  {code.value:2} {code.name:22} {code.__doc__}")
