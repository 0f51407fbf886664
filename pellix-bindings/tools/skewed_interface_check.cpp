// The binding's interface check, built with one method's checksum changed (see CMakeLists.txt).
#include "../src/bindings/interface_check.cpp"
