// Boost.JSON compiled into the program, for builds whose C++ library differs
// from the one the system's libboost_json was built against.
#include <boost/json/src.hpp>
