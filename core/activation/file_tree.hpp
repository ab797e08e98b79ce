// The tree operations activation moves HOME's files with: the copies, the
// check before a backup, the removals and the walk over Profile content.
#pragma once

#include "core/activation/content_walk.hpp"
#include "core/activation/tree_check.hpp"
#include "core/activation/tree_copy.hpp"
#include "core/activation/tree_removal.hpp"
