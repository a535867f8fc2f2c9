#pragma once

namespace editor {

// Marks an entity that the editor may select and move.
struct Editable {};

}  // namespace editor
