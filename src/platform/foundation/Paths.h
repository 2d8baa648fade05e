#pragma once

#include <QString>

namespace tavrine::paths {

// $XDG_CONFIG_HOME (default ~/.config).
QString configHome();
// $XDG_DATA_HOME (default ~/.local/share).
QString dataHome();
// Our persistent data folder, $XDG_DATA_HOME/Tavrine (not created here).
QString applicationSupportDirectory();
// The user-defaults file, $XDG_CONFIG_HOME/Tavrine/defaults.json.
QString userDefaultsFile();
// Our private temporary folder: $XDG_RUNTIME_DIR/tavrine, else a folder made once per process
// with mkdtemp. Created 0700 and checked to be ours and not a link; empty when that fails.
QString privateTemporaryDirectory();
// Where captures whose save failed are kept until the user saves or discards them, across
// restarts: "<data home>/Tavrine/Unsaved Screenshots", made 0700 on first use; empty when it
// cannot be made or is not a private folder of ours.
QString keptCapturesDirectory();
// The user's Pictures folder.
QString picturesDirectory();
// The user's home folder.
QString homeDirectory();

}  // namespace tavrine::paths
