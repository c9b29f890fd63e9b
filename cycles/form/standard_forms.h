// The built-in set that --forms standard measures: about fifty forms of every
// kind the form language has, in this build's width.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> standard_forms();
