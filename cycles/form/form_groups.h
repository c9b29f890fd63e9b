// Forms measured in groups of as many experiments as one pass of rounds
// takes, so that a slow second or a moving clock touches one round of a
// figure, with the chain costs timed again beside every group.
#pragma once

#include <functional>
#include <vector>

#include "cycles/form/form_mode.h"

// Measures every experiment of the forms, group after group, and takes their
// figures by the figure rules. `start_costs` are the chain costs timed at the
// start of the run: the same costs run again beside each group, and one whose
// rounds there gave no figure, or did not agree where the start's did, is the
// start's. `measured` runs after each group with the group's forms.
void measure_form_groups(const std::vector<FormEntry*>& forms,
                         const std::vector<ChainCostFigure>& start_costs,
                         const std::function<void(const std::vector<FormEntry*>&)>& measured);
