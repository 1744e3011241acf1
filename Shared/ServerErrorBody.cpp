/*
 * Reads the body strictly in fromJSON, while parse turns a DecodingError into an empty result for
 * its caller.
 */
#include "Shared/ServerErrorBody.h"

using namespace JSONCoding;

ServerErrorBody ServerErrorBody::fromJSON(const json& j) {
    requireObject(j, "error body");
    ServerErrorBody body;
    if (const json* inner = member(j, "errors")) {
        requireObject(*inner, "errors");
        body.errors = Inner{optionalString(*inner, "message"), optionalString(*inner, "code")};
    }
    body.message = optionalString(j, "message");
    return body;
}

ServerErrorBody::Parsed ServerErrorBody::parse(const std::string& bytes) {
    ServerErrorBody body;
    try {
        body = fromJSON(JSONCoding::parse(bytes));
    } catch (const DecodingError&) {
        return {};
    }
    if (!body.errors) return {body.message, std::nullopt};
    // With {"message":"a","errors":{"code":"X"}} the inner message is missing, so the answer is
    // "a" with code "X".
    return {body.errors->message ? body.errors->message : body.message, body.errors->code};
}
