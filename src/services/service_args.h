/*
 * Each reader takes one member of a command's argument object and answers either its value or an
 * Error built by invalid(). The readers ending in "_or" or "_or_empty" give a fallback when the
 * member is missing or null. string, integer and bytes refuse those cases instead.
 */
#pragma once
// Reading a command's argument object: each member checked for its shape, with
// an error text that names the member and the command; and answering with it.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <cmath>
#include <optional>

#include "common/json_bytes.h"
#include "common/result.h"
#include "core/plugin.h"

namespace qm::args {

// Answers a command that handle() took with `error`; true, for handle() to return.
inline bool answer(Invocation& inv, const Error& error) {
    inv.respond(error);
    return true;
}

inline Error invalid(const QString& member, const QString& command, const QString& expected) {
    // Example: invalid("code", "exit", "an integer") gives "invalid args `code` for command
    // `exit`: expected an integer".
    return fail(QStringLiteral("invalid args `%1` for command `%2`: expected %3").arg(member, command, expected));
}

// JSON null counts as "not given".
inline bool given(const QJsonObject& args, const QString& member) {
    // A missing member reads as Undefined.
    const QJsonValue v = args.value(member);
    return !v.isUndefined() && !v.isNull();
}

inline Result<QString> string(const QJsonObject& args, const QString& member, const QString& command) {
    const QJsonValue v = args.value(member);
    // A missing or null member fails here too: this reader has no fallback.
    if (!v.isString()) return invalid(member, command, QStringLiteral("a string"));
    return v.toString();
}

inline Result<qint64> integer(const QJsonValue& v, const QString& member, const QString& command) {
    // JSON numbers arrive as doubles. Non-numbers, NaN, infinities and fractions such as 2.5 are
    // refused, and so is anything beyond 2^53 (9007199254740992), the limit past which not every
    // whole number is exact.
    const double d = v.toDouble();
    if (!v.isDouble() || !std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9007199254740992.0)
        return invalid(member, command, QStringLiteral("an integer"));
    // This conversion is exact because d is whole and within 2^53. For example, 3.0 gives 3.
    return v.toInteger();
}

inline Result<qint64> integer(const QJsonObject& args, const QString& member, const QString& command) {
    return integer(args.value(member), member, command);
}

inline Result<bool> boolean_or(const QJsonObject& args, const QString& member, const QString& command, bool fallback) {
    if (!given(args, member)) return fallback;
    const QJsonValue v = args.value(member);
    if (!v.isBool()) return invalid(member, command, QStringLiteral("a boolean"));
    return v.toBool();
}

inline Result<QJsonObject> object_or_empty(const QJsonObject& args, const QString& member, const QString& command) {
    if (!given(args, member)) return QJsonObject{};
    const QJsonValue v = args.value(member);
    if (!v.isObject()) return invalid(member, command, QStringLiteral("an object"));
    return v.toObject();
}

inline Result<QJsonArray> array_or_empty(const QJsonObject& args, const QString& member, const QString& command) {
    if (!given(args, member)) return QJsonArray{};
    const QJsonValue v = args.value(member);
    if (!v.isArray()) return invalid(member, command, QStringLiteral("an array"));
    return v.toArray();
}

inline Result<QByteArray> bytes(const QJsonObject& args, const QString& member, const QString& command) {
    // Any decoding failure, a missing member included, is reported as the shape "bytes".
    auto decoded = bytes_from_json(args.value(member));
    if (!decoded) return invalid(member, command, QStringLiteral("bytes"));
    return *decoded;
}

}  // namespace qm::args
