#include "reply_bodies.hpp"

namespace orvo::test {

namespace {

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

}  // namespace

void PrintTo(const DecodeCase& decodeCase, std::ostream* out) {
  *out << decodeCase.name;
}

const std::vector<DecodeCase>& decodeCases() {
  static const std::vector<DecodeCase> cases = {
      {"plain", R"({"jsonrpc":"2.0","id":1,"result":"0x1b4"})", "height 0x1b4"},
      {"escapes_resolved", R"({"result":"0x\u0031\n\"\\\/"})",
       "height 0x1\n\"\\/"},
      {"surrogate_pair", R"({"result":"\ud83d\ude00"})",
       "height \xF0\x9F\x98\x80"},
      {"nothing_else_changed", R"({"result":" 0X1B4 \u00e9"})",
       "height  0X1B4 \xC3\xA9"},
      {"raw_utf8_kept", "{\"result\":\"h\xC3\xB6he\"}", "height h\xC3\xB6he"},
      {"name_in_capitals", R"({"RESULT":"0x2"})", "height 0x2"},
      {"name_mixed_case", R"({"ReSuLt":"0x2"})", "height 0x2"},
      {"name_with_long_s", "{\"re\xC5\xBFult\":\"0x3\"}", "height 0x3"},
      {"name_escaped", R"({"r\u0065sult":"0x4"})", "height 0x4"},
      {"name_with_dash", R"({"re-sult":"0x1"})", "error no result in response"},
      {"name_with_underscore", R"({"_result":"0x1","result_":"0x1"})",
       "error no result in response"},
      {"name_too_short", R"({"resul":"0x1"})", "error no result in response"},
      {"second_string_wins", R"({"result":"0x1","result":"0x2"})",
       "height 0x2"},
      {"case_variant_later_wins", R"({"result":"0x1","Result":"0x2"})",
       "height 0x2"},
      {"null_keeps_earlier", R"({"result":"0x1","result":null})", "height 0x1"},
      {"later_number_fails", R"({"result":"0x1","result":5})",
       "error value is not a string"},
      {"result_null", R"({"result":null})", "error no result in response"},
      {"result_missing", R"({"id":1})", "error no result in response"},
      {"result_empty", R"({"result":""})", "error no result in response"},
      {"rpc_error_reply",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"nope"}})",
       "error no result in response"},
      {"result_number", R"({"result":27})", "error value is not a string"},
      {"result_bool", R"({"result":true})", "error value is not a string"},
      {"result_object", R"({"result":{"height":"0x1"}})",
       "error value is not a string"},
      {"result_array", R"({"result":["0x1"]})", "error value is not a string"},
      {"nested_result_ignored",
       R"({"data":{"result":"0x9"},"list":[{"result":5}]})",
       "error no result in response"},
      {"other_members_any_type",
       R"({"a":1.5e3,"b":[true,null,{"c":-1}],"d":18446744073709551615,"result":"0x7"})",
       "height 0x7"},
      {"reply_null", "null", "error no result in response"},
      {"reply_array", R"(["0x1"])", "error value is not an object"},
      {"reply_string", R"("0x1")", "error value is not an object"},
      {"reply_number", "5", "error value is not an object"},
      {"trailing_text_ignored", "{\"result\":\"0x1\"} <html>not json",
       "height 0x1"},
      {"second_value_ignored", R"({"result":"0x1"}{"result":"0x2"})",
       "height 0x1"},
      {"empty_body", "", "error EOF"},
      {"white_space_only", " \r\n\t ", "error EOF"},
      {"truncated", R"({"result":"0x1")", "error incomplete JSON"},
      {"not_json", "<html>", "error syntax error"},
      {"invalid_utf8_rejected", "{\"result\":\"0x\xFF\"}",
       "error syntax error"},
      {"lone_surrogate_rejected", R"({"result":"0x\ud800"})",
       "error syntax error"},
      {"deep_unrelated_member",
       R"({"deep":)" + nested(9999) + R"(,"result":"0x5"})", "height 0x5"},
      {"deeper_than_allowed", R"({"deep":)" + nested(10000) + "}",
       "error too deep"},
      // Found by fuzzing: Boost.JSON names a bad \u escape differently when
      // the escape arrives split, so the error depended on the network.
      {"lone_low_surrogate_in_name", R"({"r\ude00":"1","result":"0x1"})",
       "error invalid escape sequence"},
      {"lone_low_surrogate", R"({"result":"\ude00"})",
       "error invalid escape sequence"},
      {"bad_low_half", R"({"result":"\ud800\u0041"})",
       "error invalid escape sequence"},
      {"bad_hex_digit", R"({"result":"\u00zz"})",
       "error invalid escape sequence"},
      // Found by fuzzing: a string or number that is rejected for its place
      // was rejected as soon as a part of it arrived, before a syntax error in
      // its later bytes.
      {"top_string_with_control_byte", std::string("\"&\0\0", 4),
       "error syntax error"},
      {"top_string_unterminated", R"("0x1)", "error incomplete JSON"},
      {"malformed_number_in_result", R"({"result":12e})", "error syntax error"},
      {"long_result_kept",
       R"({"result":")" + std::string(1 << 20, '7') + R"("})",
       "height " + std::string(1 << 20, '7')},
      {"result_over_a_mebibyte",
       R"({"result":")" + std::string((1 << 20) + 1, '7') + R"("})",
       "error string too large"},
      {"long_unrelated_member",
       R"({"pad":")" + std::string(1 << 21, ' ') + R"(","result":"0x6"})",
       "height 0x6"},
      {"long_member_name",
       R"({")" + std::string(1 << 21, 'r') + R"(":"0x1","result":"0x6"})",
       "height 0x6"},
  };
  return cases;
}

}  // namespace orvo::test
