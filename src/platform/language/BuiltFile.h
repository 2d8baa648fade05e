#pragma once

#include <QByteArray>
#include <QString>

namespace tavrine {

// Writes a file the model builders make (the encoder file, the word vectors, their notices) whole
// or not at all: into `path` + ".partial", then renamed over `path`. False with the reason in
// `error` when it could not be written; nothing is left at the partial path then.
bool writeBuiltFile(const QString& path, const QByteArray& bytes, QString* error);

}  // namespace tavrine
