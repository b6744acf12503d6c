#include "platform/error.hpp"
