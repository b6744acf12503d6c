#include "platform/numbers.hpp"
