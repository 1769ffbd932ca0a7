# Files that define a helper in an anonymous namespace under the same name as another file of their
# area compile alone, listed here; none does now (shared helpers live in small Platform headers,
# different ones have different names). A file with its own compile definitions (ContainedRun.cpp)
# stays out of the library's batches by itself.
# The fuzz build reads the same list.
set(SORVEX_CORE_UNITY_ALONE)
