#pragma once

// The follow-up work queued while a turn runs, under the names the turn room uses: the composer
// holds it, below the rooms that fill and serve it.

#include "dovek-chat/app/composer/queue.h"

namespace dovek_chat::app::turn::queue {

namespace queued = composer::queue::queued;
using composer::queue::is_typed_input;
using composer::queue::label;
using composer::queue::Line;
using composer::queue::MemoryAction;
using composer::queue::PendingSteer;
using composer::queue::PickerKind;
using composer::queue::PickerOutcome;
using composer::queue::queue_lines;
using composer::queue::QueueController;
using composer::queue::queued_labels;
using composer::queue::QueuedAction;
using composer::queue::QueuedActionVariant;
using composer::queue::QueueLinesCache;
using composer::queue::QueueView;
using composer::queue::Submission;

}  // namespace dovek_chat::app::turn::queue
