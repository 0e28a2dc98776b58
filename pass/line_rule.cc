#include "pass/line_rule.h"
