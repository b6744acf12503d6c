#include "platform/files.hpp"
