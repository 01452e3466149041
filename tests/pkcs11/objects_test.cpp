// Objects, attributes and search (feature 0x0D).
#include <functional>

#include "p11_fixture.h"

namespace hexra::p11_test {
namespace {

using ObjectTest = P11Test;

// Checks how object, attribute and search calls are turned into request frames and how the replies
// come back to the caller. A test queues a reply of the size its Shape gives, makes the call, then
// compares the request at a given index of the sent list with the expected fields, written as
// pairs of byte offset and content. Templates travel as packed records of type, length and value
// in an area of 1,500 bytes. Buffers are prefilled with 0xAA so that a byte written by mistake
// shows up.
constexpr Shape kCreate{0x0D, 0, 1776, 272};
constexpr Shape kDestroy{0x0D, 2, 272, 268};
constexpr Shape kSize{0x0D, 3, 272, 272};
// The last two numbers are the request and reply sizes. In this reply the records start at 270 and
// may fill 1,500 bytes, which puts the CK_RV at 1770; its 4 bytes and 2 trailing ones make 1776.
constexpr Shape kGetAttr{0x0D, 4, 1780, 1776};
constexpr Shape kSetAttr{0x0D, 5, 1780, 268};
constexpr Shape kFindInit{0x0D, 6, 1776, 268};
// The reply has room for 14 handles: 4 bytes each from offset 266 reach the CK_RV at 322.
constexpr Shape kFind{0x0D, 7, 272, 328};
constexpr Shape kFindFinal{0x0D, 8, 268, 268};

// A template entry with the value's bytes.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, Bytes &value) {
  // The entry points into the caller's vector, so that vector must outlive the template and must
  // not be resized while it is in use.
  return {type, value.data(), value.size()};
}

// One attribute record on the wire.
Bytes record(std::uint32_t type, const Bytes &value) {
  // The length covers the value alone, so a record takes 8 bytes more than its value, with no
  // padding after it.
  return cat({u32(type), u32(static_cast<std::uint32_t>(value.size())), value});
}

TEST_F(ObjectTest, CallsBeforeInitialiseSendNothing) {
  CK_ULONG n = 0;
  CK_OBJECT_HANDLE h[2];
  const std::vector<std::pair<const char *, std::function<CK_RV()>>> calls = {
      {"C_CreateObject", [&] { return C_CreateObject(1, nullptr, 0, h); }},
      {"C_DestroyObject", [&] { return C_DestroyObject(1, 2); }},
      {"C_GetObjectSize", [&] { return C_GetObjectSize(1, 2, &n); }},
      {"C_GetAttributeValue", [&] { return C_GetAttributeValue(1, 2, nullptr, 0); }},
      {"C_SetAttributeValue", [&] { return C_SetAttributeValue(1, 2, nullptr, 0); }},
      {"C_FindObjectsInit", [&] { return C_FindObjectsInit(1, nullptr, 0); }},
      {"C_FindObjects", [&] { return C_FindObjects(1, h, 2, &n); }},
      {"C_FindObjectsFinal", [&] { return C_FindObjectsFinal(1); }},
  };
  // The initialised check comes before the session, object or template is considered, so the
  // made-up handles here do not matter.
  for (const auto &[name, call] : calls) EXPECT_EQ(call(), CKR_CRYPTOKI_NOT_INITIALIZED) << name;
  EXPECT_TRUE(sent().empty());
}

TEST_F(ObjectTest, CreateObjectRecordsAndHandle) {
  initialise();
  Bytes cls = u64(CKO_SECRET_KEY), label = text("my key");
  CK_ATTRIBUTE tmpl[] = {attr(CKA_CLASS, cls), attr(CKA_LABEL, label)};
  struct Case {
    const char *what;
    Fields reply;
    CK_RV rv;
    CK_OBJECT_HANDLE stored;  // 0xAA..: none stored
  };
  // A pattern no case returns as a handle, so finding it afterwards shows that the output was left
  // alone.
  const CK_OBJECT_HANDLE none = 0xAAAAAAAAAAAAAAAAu;
  const std::vector<Case> cases = {
      {"handle widened", {{262, u32(0x8000'0010)}, {266, u32(0)}}, CKR_OK, 0x8000'0010u},
      {"no room", {{262, u32(255)}, {266, u32(0)}}, CKR_DEVICE_MEMORY, none},
      {"device CK_RV",
       {{262, u32(255)}, {266, u32(CKR_TEMPLATE_INCOMPLETE)}},
       CKR_TEMPLATE_INCOMPLETE,
       none},
  };
  // A handle of 255 with a CK_RV of 0 means no room, but a CK_RV from the device wins over that
  // reading, as the last case shows. 0x80000010 must be widened without sign extension.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts the device afresh, so the request of this pass is again at index 0.
    dev().reset();
    reply(272, c.reply);
    CK_OBJECT_HANDLE h = none;
    EXPECT_EQ(C_CreateObject(2, tmpl, 2, &h), c.rv);
    EXPECT_EQ(h, c.stored);
    // A CK_ULONG value goes out as the caller's 8 bytes.
    const Bytes records = cat({record(CKA_CLASS, u64(CKO_SECRET_KEY)), record(CKA_LABEL, label)});
    // The length field counts whole records: 8 + 8 for the class and 8 + 6 for the label give 30.
    expect_request(0, kCreate, {{262, u32(2)}, {266, u32(2)}, {270, u32(30)}, {274, records}});
  }
}

TEST_F(ObjectTest, TemplateAreaLimit) {
  initialise();
  Bytes a(700, 0x11), b(784, 0x22), c(792, 0x33);
  CK_ATTRIBUTE fits[] = {attr(CKA_VALUE, a), attr(CKA_LABEL, b)};  // 708 + 792 = 1,500
  CK_ATTRIBUTE over[] = {attr(CKA_VALUE, a), attr(CKA_LABEL, c)};  // 708 + 800 = 1,508
  CK_OBJECT_HANDLE h = 0;
  // The same oversized template gives a different error here than in the two calls below, so the
  // limit check cannot simply share one return value.
  EXPECT_EQ(C_CreateObject(1, over, 2, &h), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_SetAttributeValue(1, 2, over, 2), CKR_GENERAL_ERROR);
  EXPECT_EQ(C_FindObjectsInit(1, over, 2), CKR_GENERAL_ERROR);
  // A count without a template.
  EXPECT_EQ(C_CreateObject(1, nullptr, 2, &h), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SetAttributeValue(1, 2, nullptr, 2), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_FindObjectsInit(1, nullptr, 2), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(sent().empty());

  const Bytes records = cat({record(CKA_VALUE, a), record(CKA_LABEL, b)});
  reply(272, {{262, u32(5)}, {266, u32(0)}});
  EXPECT_EQ(C_CreateObject(1, fits, 2, &h), CKR_OK);
  expect_request(0, kCreate, {{262, u32(1)}, {266, u32(2)}, {270, u32(1500)}, {274, records}});
  reply(268, {{262, u32(CKR_ATTRIBUTE_READ_ONLY)}});
  EXPECT_EQ(C_SetAttributeValue(1, 2, fits, 2), CKR_ATTRIBUTE_READ_ONLY);
  // The object handle at 266 moves the count, the length and the records 4 bytes further on than
  // in a create request.
  expect_request(1, kSetAttr,
                 {{262, u32(1)}, {266, u32(2)}, {270, u32(2)}, {274, u32(1500)}, {278, records}});
  reply(268, {{262, u32(0)}});
  EXPECT_EQ(C_FindObjectsInit(1, fits, 2), CKR_OK);
  expect_request(2, kFindInit, {{262, u32(1)}, {266, u32(2)}, {270, u32(1500)}, {274, records}});
}

TEST_F(ObjectTest, DestroyAndSize) {
  initialise();
  reply(268, {{262, u32(CKR_OBJECT_HANDLE_INVALID)}});
  // Handles are 32 bits on the wire: the upper half is dropped, so 0x100000009 goes out as 9.
  EXPECT_EQ(C_DestroyObject(3, 0x1'0000'0009u), CKR_OBJECT_HANDLE_INVALID);
  expect_request(0, kDestroy, {{262, u32(3)}, {266, u32(9)}});
  // The size is stored whatever the CK_RV.
  reply(272, {{262, u32(0xFFFFFFFF)}, {266, u32(CKR_INFORMATION_SENSITIVE)}});
  CK_ULONG size = 0;
  EXPECT_EQ(C_GetObjectSize(3, 9, &size), CKR_INFORMATION_SENSITIVE);
  expect_request(1, kSize, {{262, u32(3)}, {266, u32(9)}});
  // Widened as unsigned, so the upper 32 bits are zero and the result differs from the all-ones
  // CK_UNAVAILABLE_INFORMATION.
  EXPECT_EQ(size, 0xFFFFFFFFu);
  reply(268, {{262, u32(0)}});
  EXPECT_EQ(C_FindObjectsFinal(3), CKR_OK);
  expect_request(2, kFindFinal, {{262, u32(3)}});
}

TEST_F(ObjectTest, GetAttributeValueQueriesAndResults) {
  initialise();
  CK_ULONG key_type = 0xAAAAAAAAAAAAAAAAu;
  Bytes label(16, 0xAA);
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, nullptr, 0},                     // length only
      {CKA_KEY_TYPE, &key_type, sizeof key_type},  // a 32-bit number, widened
      {CKA_LABEL, label.data(), label.size()},
      {CKA_ID, nullptr, 0},
  };
  // Entries asked for with length 0 come back as type and length with no value, so the reader must
  // step by 8 there and by 8 plus the length elsewhere. The four records start at 0, 8, 20 and 31
  // within the area, hence unaligned.
  reply(1776, {{262, u32(4)},
               {266, u32(1)},
               {270, cat({u32(CKA_CLASS), u32(4), u32(CKA_KEY_TYPE), u32(4), u32(3),
                          record(CKA_LABEL, text("abc")), u32(CKA_ID), u32(20)})},
               {1770, u32(0)}});
  EXPECT_EQ(C_GetAttributeValue(1, 0x1'0000'0002u, tmpl, 4), CKR_OK);
  // Only type and wanted length go out for each entry, 4 times 8 bytes making the 32 at offset
  // 274. A null buffer is sent as length 0.
  expect_request(0, kGetAttr,
                 {{262, u32(1)},
                  {266, u32(2)},
                  {270, u32(4)},
                  {274, u32(32)},
                  {278, cat({u32(CKA_CLASS), u32(0), u32(CKA_KEY_TYPE), u32(8), u32(CKA_LABEL),
                             u32(16), u32(CKA_ID), u32(0)})}});
  // The device says 4, but the caller will need room for a CK_ULONG, so the length query must
  // answer 8.
  EXPECT_EQ(tmpl[0].ulValueLen, 8u);  // whatever length the device gives
  EXPECT_EQ(tmpl[1].ulValueLen, 8u);
  EXPECT_EQ(key_type, 3u);
  EXPECT_EQ(tmpl[2].ulValueLen, 3u);
  // Strings are copied as they are: the byte after "abc" is still the fill, so no terminator is
  // added.
  EXPECT_EQ(Bytes(label.begin(), label.begin() + 4), cat({text("abc"), {0xAA}}));
  EXPECT_EQ(tmpl[3].ulValueLen, 20u);
}

TEST_F(ObjectTest, GetAttributeValueReplyRules) {
  initialise();
  const CK_ULONG canary = 0xAAAAAAAAAAAAAAAAu;
  struct Case {
    const char *what;
    Fields reply;
    CK_RV rv;
    CK_ULONG first_len, second_len, value;  // after the call
  };
  // In the two cases giving 0xAAAAAAAA00000007, four bytes of value 7 were copied over the low
  // half of the fill. When the second type differs, the first entry has already been stored and
  // stays so despite the error. A value that is too long has its length reported, 8, but none of
  // its bytes copied.
  const std::vector<Case> cases = {
      {"device CK_RV: untouched",
       {{262, u32(1)},
        {266, u32(1)},
        {270, record(CKA_VALUE, u32(1))},
        {1770, u32(CKR_OBJECT_HANDLE_INVALID)}},
       CKR_OBJECT_HANDLE_INVALID,
       4,
       4,
       canary},
      {"flag 0",
       {{262, u32(1)}, {266, u32(0)}, {270, record(CKA_VALUE, u32(1))}},
       CKR_ARGUMENTS_BAD,
       4,
       4,
       canary},
      {"count 0: untouched", {{262, u32(0)}, {266, u32(1)}}, CKR_OK, 4, 4, canary},
      {"type differs: stops there",
       {{262, u32(2)},
        {266, u32(1)},
        {270, cat({record(CKA_VALUE, u32(7)), record(CKA_ID, u32(8))})}},
       CKR_ATTRIBUTE_TYPE_INVALID,
       4,
       4,
       0xAAAAAAAA00000007u},
      // More results than template entries: the ones past the template are not read.
      {"count above the template",
       {{262, u32(3)},
        {266, u32(1)},
        {270, cat({record(CKA_VALUE, u32(7)), record(CKA_LABEL, u32(8)), record(CKA_ID, u32(9))})}},
       CKR_OK,
       4,
       4,
       0xAAAAAAAA00000007u},
      // A value longer than the buffer it was asked for.
      {"value above the wanted length",
       {{262, u32(1)}, {266, u32(1)}, {270, record(CKA_VALUE, u64(7))}},
       CKR_DEVICE_ERROR,
       8,
       4,
       canary},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dev().reset();
    CK_ULONG value[2] = {canary, canary};
    CK_ULONG label = canary;
    // The third entry lies past the count of 2 passed to the call. Its length of 99 must survive,
    // even when the reply holds a record of its type.
    CK_ATTRIBUTE tmpl[3] = {
        {CKA_VALUE, &value[0], 4}, {CKA_LABEL, &label, 4}, {CKA_ID, nullptr, 99}};
    reply(1776, c.reply);
    EXPECT_EQ(C_GetAttributeValue(1, 2, tmpl, 2), c.rv);
    EXPECT_EQ(tmpl[0].ulValueLen, c.first_len);
    EXPECT_EQ(value[0], c.value);
    // The neighbour of the 4-byte buffer catches a copy that runs past it.
    EXPECT_EQ(value[1], canary);
    EXPECT_EQ(tmpl[2].ulValueLen, 99u);
  }
}

// A number attribute is widened to a CK_ULONG: a buffer shorter than that is
// too small (its length unavailable, its bytes untouched), and the other
// entries are still served.
TEST_F(ObjectTest, GetAttributeValueNumberIntoAShortBuffer) {
  initialise();
  Bytes number(12, 0xAA), label(8, 0xAA);
  // The buffer really has 12 bytes but only 4 are declared, so a widened 8-byte write would show
  // in the fill instead of corrupting memory.
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, number.data(), 4}, attr(CKA_LABEL, label)};
  reply(1776,
        {{262, u32(2)},
         {266, u32(1)},
         {270, cat({record(CKA_CLASS, u32(CKO_SECRET_KEY)), record(CKA_LABEL, text("abc"))})}});
  // The error for the first entry is kept while the loop goes on, so the label below is still
  // delivered.
  EXPECT_EQ(C_GetAttributeValue(1, 2, tmpl, 2), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(tmpl[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(number, Bytes(12, 0xAA));
  EXPECT_EQ(tmpl[1].ulValueLen, 3u);
  EXPECT_EQ(label, cat({text("abc"), Bytes(5, 0xAA)}));
}

TEST_F(ObjectTest, GetAttributeValueRecordPastTheReplyArea) {
  initialise();
  // The second record claims 12 bytes where 4 are left before the CK_RV.
  Bytes big(1500 - 8 - 8 - 4, 0x5A);
  // The first record takes 8 + 1,480 bytes and the second header 8 more, reaching 1,496 of 1,500.
  Bytes out1(big.size()), out2(12, 0xAA);
  CK_ATTRIBUTE tmpl[] = {attr(CKA_VALUE, out1), attr(CKA_LABEL, out2)};
  reply(1776, {{262, u32(2)},
               {266, u32(1)},
               {270, cat({record(CKA_VALUE, big), u32(CKA_LABEL), u32(12)})}});
  // The bounds check is made record by record: the first value has been copied by the time the
  // second one fails, and nothing of the second is.
  EXPECT_EQ(C_GetAttributeValue(1, 2, tmpl, 2), CKR_DEVICE_ERROR);
  EXPECT_EQ(out1, big);
  EXPECT_EQ(out2, Bytes(12, 0xAA));
}

TEST_F(ObjectTest, FindObjectsWindow) {
  initialise();
  // Twenty slots are enough although 100 are claimed below, because one reply carries at most 14
  // handles.
  CK_OBJECT_HANDLE found[20];
  CK_ULONG n = 99;
  reply(328, {{262, u32(3)}, {266, cat({u32(4), u32(0x8000'0000), u32(6)})}, {322, u32(0)}});
  EXPECT_EQ(C_FindObjects(7, found, 100, &n), CKR_OK);
  // The requested maximum is cut from 100 to the 14 handles that fit in a reply. A caller wanting
  // more has to call again.
  expect_request(0, kFind, {{262, u32(7)}, {266, u32(14)}});
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(found[0], 4u);
  EXPECT_EQ(found[1], 0x8000'0000u);
  EXPECT_EQ(found[2], 6u);

  struct Case {
    const char *what;
    CK_ULONG max;
    Fields reply;
    CK_RV rv;
  };
  // A count is refused when it exceeds either limit: 15 is over the reply's 14, and 3 is over the
  // caller's 2.
  const std::vector<Case> cases = {
      {"15 handles", 100, {{262, u32(15)}}, CKR_BUFFER_TOO_SMALL},
      {"above the caller's maximum", 2, {{262, u32(3)}}, CKR_BUFFER_TOO_SMALL},
      {"device CK_RV",
       2,
       {{262, u32(1)}, {322, u32(CKR_OPERATION_NOT_INITIALIZED)}},
       CKR_OPERATION_NOT_INITIALIZED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dev().reset();
    reply(328, c.reply);
    // A stale count, so that the zero checked below must have been written by the failing call.
    // This holds even where the device reports one handle along with its error.
    n = 99;
    EXPECT_EQ(C_FindObjects(7, found, c.max, &n), c.rv);
    EXPECT_EQ(n, 0u);
  }
  EXPECT_EQ(C_FindObjects(7, nullptr, 2, &n), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_FindObjects(7, found, 2, nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
}  // namespace hexra::p11_test
