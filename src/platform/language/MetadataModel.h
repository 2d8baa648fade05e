#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "platform/language/ContentClassifier.h"
#include "platform/language/LanguageModelSession.h"

namespace tavrine {

class WordVectors;

// Our on-device metadata model. It is not a generative model and guesses nothing: it reads the
// screenshot's text and the capture's context out of a metadata request, tells the kind of
// content (ContentClassifier), picks the text's key phrases (KeyPhraseExtractor) and writes them
// into the three answer lines of the request:
//
//   FILENAME: <kind>-<key phrases>   (lower case, hyphens, at most 50 characters)
//   SUMMARY: <one sentence naming the kind, the program and the key phrases>
//   TAGS: <kind>, <language of code>, <key phrases>   (at most 5, lower case)
//
// The answer depends on the request alone: the model keeps nothing from one answer to the next.
// Thread-safe; the work is a few milliseconds of CPU for a thousand characters.
class MetadataModel {
public:
    // What a request carries.
    struct Request {
        QString applicationName;  // empty when the context names none
        QString windowTitle;
        QString text;
    };

    // vectors may be null: near-synonyms are then merged by their forms only.
    explicit MetadataModel(std::shared_ptr<const WordVectors> vectors);

    // The context and text of a metadata request, or nothing when the prompt is not one.
    static std::optional<Request> readRequest(const QString& prompt);

    // The reply to a metadata request, or nothing when the prompt is not one.
    std::optional<QString> answer(const QString& prompt) const;
    QString answer(const Request& request) const;

    static constexpr int maximumFileNameLength = 50;
    static constexpr int maximumSummaryLength = 200;
    static constexpr int maximumTags = 5;

private:
    std::shared_ptr<const WordVectors> m_vectors;
};

// A session answered by MetadataModel, on Qt's thread pool. It has no memory: every request is
// answered from its prompt alone. A request cancelled before its work starts fails with
// LanguageModelError::cancelled; a prompt that is not a metadata request fails with
// unreadablePrompt.
class OnDeviceMetadataSession final : public LanguageModelSession {
public:
    explicit OnDeviceMetadataSession(std::shared_ptr<const MetadataModel> model)
        : m_model(std::move(model)) {}

    QCoro::Task<QString> respond(QString prompt, CancelToken token) override;

    // A factory for SharedLanguageModelSession: one model over the bundle's word vectors (mapped
    // on first use), a new session for every request.
    static SharedLanguageModelSession::SessionFactory factory(
        std::shared_ptr<const WordVectors> vectors);

private:
    std::shared_ptr<const MetadataModel> m_model;
};

}  // namespace tavrine
