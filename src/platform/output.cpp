#include "platform/output.hpp"
