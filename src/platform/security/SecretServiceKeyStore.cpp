#include "platform/security/SecretServiceKeyStore.h"

#include <QByteArray>
#include <QFileInfo>
#include <QString>
#include <memory>

#include "platform/concurrency/CancelToken.h"

// glib's headers use identifiers that Qt's keywords would clash with; QT_NO_KEYWORDS is set.
#include <libsecret/secret.h>

namespace tavrine {

namespace {

const SecretSchema* schema() {
    // Matching ignores the schema name, so items written by other tools under the same
    // attributes are found too.
    static const SecretSchema s = {
        "com.tavrine.app.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &s;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
};

bool isLockedError(const GError* e) {
    if (e == nullptr) return false;
    if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return true;
    if (g_dbus_error_is_remote_error(e)) {
        gchar* name = g_dbus_error_get_remote_error(e);
        const bool locked = name && g_str_equal(name, "org.freedesktop.Secret.Error.IsLocked");
        g_free(name);
        return locked;
    }
    return false;
}

// libsecret answers a dismissed creation prompt by failing to open the collection at "/", a
// local error (a service without the method answers with a remote one).
bool isDismissedCreation(const GError* e) {
    return e == nullptr || (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) &&
                            !g_dbus_error_is_remote_error(e));
}

std::int32_t statusFor(const GError* e) {
    if (e == nullptr) return keychain_status::internalComponent;
    if (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR) return keychain_status::notAvailable;
    return keychain_status::internalComponent;
}

// GDBus would otherwise try to autolaunch a session bus through X11 when none is set up, which
// starts stray processes and can hang; without a bus there simply is no Secret Service.
bool sessionBusConfigured() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

SecretService* connectService(ErrorHolder& err) {
    // The shared proxy; a session is opened so that secrets travel encrypted on the bus.
    return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.error);
}

GHashTable* attributesFor(const QString& service, const QString& account) {
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    return secret_attributes_build(schema(), "service", s.constData(), "account", a.constData(),
                                   nullptr);
}

}  // namespace

KeychainReadResult SecretServiceKeyStore::readData(const QString& service, const QString& account) {
    QMutexLocker lock(&m_mutex);
    if (!sessionBusConfigured()) return KeychainReadResult::failure(keychain_status::notAvailable);
    ErrorHolder err;
    SecretService* svc = connectService(err);
    if (svc == nullptr) return KeychainReadResult::failure(statusFor(err.error));

    GHashTable* attrs = attributesFor(service, account);
    // No SECRET_SEARCH_UNLOCK: a locked item is returned as it is, never unlocked (that prompts).
    // Unlocked items come first in the list.
    GList* items =
        secret_service_search_sync(svc, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &err.error);
    g_hash_table_unref(attrs);
    KeychainReadResult result = KeychainReadResult::notFound();
    if (err.error != nullptr) {
        result = isLockedError(err.error) ? KeychainReadResult::interactionRequired()
                                          : KeychainReadResult::failure(statusFor(err.error));
    } else if (items != nullptr) {
        auto* item = static_cast<SecretItem*>(items->data);
        if (secret_item_get_locked(item)) {
            result = KeychainReadResult::interactionRequired();
        } else if (!secret_item_load_secret_sync(item, nullptr, &err.error)) {
            result = isLockedError(err.error) ? KeychainReadResult::interactionRequired()
                                              : KeychainReadResult::failure(statusFor(err.error));
        } else if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            result = bytes ? KeychainReadResult::found(SecureBuffer(bytes, length))
                           : KeychainReadResult::failure(keychain_status::decode);
            secret_value_unref(value);
        } else {
            result = KeychainReadResult::failure(keychain_status::decode);
        }
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(svc);
    return result;
}

std::optional<KeychainHelperError> SecretServiceKeyStore::save(const SecureBuffer& data,
                                                               const QString& service,
                                                               const QString& account) {
    QMutexLocker lock(&m_mutex);
    if (!sessionBusConfigured())
        return KeychainHelperError::operationFailed(keychain_status::notAvailable);
    ErrorHolder err;
    SecretService* svc = connectService(err);
    if (svc == nullptr) return KeychainHelperError::operationFailed(statusFor(err.error));

    // Storing into a locked collection, or into a default collection that does not exist yet,
    // would show a prompt. Both need the user: report that instead.
    SecretCollection* collection = secret_collection_for_alias_sync(
        svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.error);
    if (collection == nullptr) {
        std::optional<KeychainHelperError> e =
            err.error == nullptr || isLockedError(err.error)
                ? KeychainHelperError::interactionRequired()
                : KeychainHelperError::operationFailed(statusFor(err.error));
        g_object_unref(svc);
        return e;
    }
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) {
        g_object_unref(svc);
        return KeychainHelperError::interactionRequired();
    }

    GHashTable* attrs = attributesFor(service, account);
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                         static_cast<gssize>(data.size()), "application/octet-stream");
    const QByteArray label =
        (QStringLiteral("Tavrine key (") + service + QStringLiteral(")")).toUtf8();
    // The store replaces the value of an item with the same attributes in that collection.
    const gboolean stored =
        secret_service_store_sync(svc, schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                  label.constData(), value, nullptr, &err.error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    g_object_unref(svc);
    if (stored) return std::nullopt;
    if (isLockedError(err.error)) return KeychainHelperError::interactionRequired();
    return KeychainHelperError::operationFailed(statusFor(err.error));
}

void SecretServiceKeyStore::remove(const QString& service, const QString& account) {
    QMutexLocker lock(&m_mutex);
    if (!sessionBusConfigured()) return;
    ErrorHolder err;
    SecretService* svc = connectService(err);
    if (svc == nullptr) return;
    GHashTable* attrs = attributesFor(service, account);
    // Only unlocked items are removed; nothing here unlocks.
    secret_service_clear_sync(svc, schema(), attrs, nullptr, &err.error);
    g_hash_table_unref(attrs);
    g_object_unref(svc);
}

KeyStoreAccess SecretServiceKeyStore::requestAccess(const QString& service, const QString& account,
                                                    const CancelToken& cancel) {
    QMutexLocker lock(&m_requestMutex);
    if (!sessionBusConfigured()) return KeyStoreAccess::unavailable();
    if (cancel.isCancelled()) return KeyStoreAccess::declined();
    const std::unique_ptr<GCancellable, void (*)(gpointer)> cancelling(g_cancellable_new(),
                                                                       g_object_unref);
    GCancellable* cancellable = cancelling.get();
    // Cancelling dismisses a prompt that is up; libsecret then ends the wait. Unregistered
    // before the cancellable goes.
    CancelRegistration registration(cancel, [cancellable] { g_cancellable_cancel(cancellable); });
    auto answerFor = [](const GError* e) {
        if (e != nullptr && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            return KeyStoreAccess::declined();
        const std::int32_t status = statusFor(e);
        return status == keychain_status::notAvailable ? KeyStoreAccess::unavailable()
                                                       : KeyStoreAccess::failed(status);
    };

    ErrorHolder err;
    KeyStoreAccess answer = KeyStoreAccess::granted();
    SecretService* svc =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &err.error);
    if (svc == nullptr) {
        answer = answerFor(err.error);
    } else if (SecretCollection* collection = secret_collection_for_alias_sync(
                   svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable,
                   &err.error)) {
        // Unlocked together, in one prompt: the default collection, where the item is stored,
        // and any locked collection already holding the item.
        GList* locked = nullptr;
        if (secret_collection_get_locked(collection))
            locked = g_list_append(locked, g_object_ref(collection));
        GHashTable* attrs = attributesFor(service, account);
        GList* items = secret_service_search_sync(svc, schema(), attrs, SECRET_SEARCH_ALL,
                                                  cancellable, nullptr);
        g_hash_table_unref(attrs);
        for (GList* at = items; at != nullptr; at = at->next)
            if (secret_item_get_locked(static_cast<SecretItem*>(at->data)))
                locked = g_list_append(locked, g_object_ref(at->data));
        g_list_free_full(items, g_object_unref);
        if (locked != nullptr) {
            GList* unlocked = nullptr;
            const gint count =
                secret_service_unlock_sync(svc, locked, cancellable, &unlocked, &err.error);
            if (err.error != nullptr)
                answer = answerFor(err.error);
            else if (count < static_cast<gint>(g_list_length(locked)))
                answer = KeyStoreAccess::declined();  // dismissed, or no prompter to show it
            g_list_free_full(unlocked, g_object_unref);
            g_list_free_full(locked, g_object_unref);
        }
        g_object_unref(collection);
    } else if (err.error != nullptr) {
        answer = answerFor(err.error);
    } else {
        // No default collection: the Secret Service asks for the new one's password.
        SecretCollection* created =
            secret_collection_create_sync(svc, "Default keyring", SECRET_COLLECTION_DEFAULT,
                                          SECRET_COLLECTION_CREATE_NONE, cancellable, &err.error);
        if (created != nullptr)
            g_object_unref(created);
        else if (isDismissedCreation(err.error))
            answer = KeyStoreAccess::declined();
        else
            answer = answerFor(err.error);
    }
    if (svc != nullptr) g_object_unref(svc);
    return answer;
}

void SecretServiceKeyStore::disconnect() {
    secret_service_disconnect();
    // GLib ends a process whose session-bus connection is closed by the other side; the bus of a
    // test may go away before the process does.
    if (!sessionBusConfigured()) return;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
    }
}

}  // namespace tavrine
