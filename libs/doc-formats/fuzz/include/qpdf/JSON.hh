// Fuzzing builds only. Clang rejects the JSON header of qpdf 11 in C++20 mode (a class whose
// nested type holds a vector of the class itself), and nothing that is fuzzed touches qpdf's
// JSON: its other headers only name the type in declarations, so a declaration stands in.
#pragma once

#include <qpdf/DLL.h>
#include <qpdf/Types.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Pipeline;
class InputSource;
class JSON;
