// Asio's compiled part (scheduler, reactor, error categories), built once
// for every program: the tree defines BOOST_ASIO_SEPARATE_COMPILATION
// (cmake/Veltrani.cmake), so the units that include Asio leave its
// non-template code to this one.
#include <boost/asio/impl/src.hpp>
