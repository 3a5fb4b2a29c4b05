// SPDX-License-Identifier: LGPL-2.1-or-later
// Replies of random types and shapes, from the real stand-in over the bus.
// The library must take exactly "(b)" from Activate and Deactivate and "(v)"
// holding "u" from Get, pass the value on unchanged, and refuse everything
// else with G_IO_ERROR_INVALID_ARGUMENT, out-values untouched, printing
// nothing. The run is seeded: VIRTUAL_INPUT_SEED=N repeats it.
#include "test-fixture.h"

#include <virtual-input.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds random D-Bus types, then values of those types, out of one seeded engine. Since all draws
// share that engine, adding, dropping or reordering one changes what a given seed produces from
// that point on. The builders return floating GVariants, which the container they are added to, or
// the caller, has to sink.
class Random {
public:
    explicit Random(guint64 seed) : engine_(seed) {}
    guint64 bits() { return engine_(); }
    // 0 .. n-1
    guint below(guint n) { return static_cast<guint>(bits() % n); }
    // below(100) gives 0 to 99, so chance(15) holds for the 15 values 0 to 14.
    bool chance(guint percent) { return below(100) < percent; }

    // A complete D-Bus type; containers only while @depth lasts.
    std::string type(int depth)
    {
        static const char kBasic[] = "bynqiuxtdsog";
        // At depth 0 the pick stays within 0 to 11, a basic type, and this ends the recursion.
        // Above that, 12 picks in 17 are basic, two give an array and one each a tuple, a
        // dictionary and a variant.
        guint pick = below(depth > 0 ? 17 : 12);
        if (pick < 12)
            return std::string(1, kBasic[pick]);
        switch (pick) {
        case 12:
        case 13:
            return "a" + type(depth - 1);
        case 14: {
            std::string t = "(";
            // One to three members, because D-Bus has no empty struct.
            for (guint i = 0, n = 1 + below(3); i < n; i++)
                t += type(depth - 1);
            return t + ")";
        }
        case 15:
            // A dictionary key must be a basic type, so it is drawn straight from kBasic; only the
            // value may be a container.
            return std::string("a{") + kBasic[below(12)] + type(depth - 1) + "}";
        default:
            return "v";
        }
    }

    std::string utf8_text()
    {
        // Each piece is a whole UTF-8 sequence of one to four bytes, so any concatenation is valid
        // UTF-8, as g_variant_new_string() demands. The "%s" and "%n" pieces would take effect if
        // a reply's text were ever used as a printf format.
        static const char *const kPieces[] = {
            "a",  "Z",  "0", " ",  "\n", "\xc3\xa4", "\xe2\x98\x83", "\xf0\x9f\x98\x80",
            "%s", "%n", "'", "\"", "\\"};
        std::string s;
        for (guint i = 0, n = below(12); i < n; i++)
            s += kPieces[below(G_N_ELEMENTS(kPieces))];
        return s;
    }

    // A value of @t; variants box a value of a fresh random type.
    GVariant *value(const GVariantType *t, int depth)
    {
        // The type string says only "v", so the content's type is drawn here. Each level of boxing
        // lowers depth, and type() gives only basic types once it reaches 0: with depth 1 a
        // variant may hold another variant, but that one holds a basic value.
        if (g_variant_type_is_variant(t)) {
            // G_VARIANT_TYPE() only casts the pointer, so the string has to live until the inner
            // value is built.
            g_autofree char *inner = g_strdup(type(depth).c_str());
            return g_variant_new_variant(value(G_VARIANT_TYPE(inner), depth - 1));
        }
        if (g_variant_type_is_array(t)) {
            const GVariantType *element = g_variant_type_element(t);
            GVariantBuilder builder;
            // Opening the builder with the full array type lets an array of no elements end
            // properly; with no child to infer from, an indefinite type would fail.
            g_variant_builder_init(&builder, t);
            for (guint i = 0, n = below(4); i < n; i++)
                g_variant_builder_add_value(&builder, value(element, depth - 1));
            return g_variant_builder_end(&builder);
        }
        // A dict entry is walked like a two-member tuple, key first and then value. It gets here
        // as the element type of an "a{..}" array, whose keys may repeat because nothing filters
        // them.
        if (g_variant_type_is_tuple(t) || g_variant_type_is_dict_entry(t)) {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, t);
            for (const GVariantType *item = g_variant_type_first(t); item != nullptr;
                 item = g_variant_type_next(item))
                g_variant_builder_add_value(&builder, value(item, depth - 1));
            return g_variant_builder_end(&builder);
        }
        // The peeked string is not NUL-terminated at the end of this type, so only its first
        // character is read. Just the basic types are left by now.
        switch (g_variant_type_peek_string(t)[0]) {
        case 'b':
            return g_variant_new_boolean(chance(50));
        case 'y':
            return g_variant_new_byte(static_cast<guchar>(bits()));
        case 'n':
            return g_variant_new_int16(static_cast<gint16>(bits()));
        case 'q':
            return g_variant_new_uint16(static_cast<guint16>(bits()));
        case 'i':
            return g_variant_new_int32(static_cast<gint32>(bits()));
        case 'u':
            return g_variant_new_uint32(static_cast<guint32>(bits()));
        case 'x':
            return g_variant_new_int64(static_cast<gint64>(bits()));
        case 't':
            return g_variant_new_uint64(bits());
        case 'd':
            // Going through gint64 gives both signs, and dividing by 7 gives fractions. The result
            // is always finite, never NaN or infinity.
            return g_variant_new_double(static_cast<double>(static_cast<gint64>(bits())) / 7.0);
        case 's':
            return g_variant_new_string(utf8_text().c_str());
        case 'o':
            return g_variant_new_object_path(chance(50) ? "/" : "/com/tolm/VirtualInput/Port/1");
        default: {
            // Up to two complete types in a row, which is a valid signature because each type(1)
            // is complete by itself.
            std::string sig;
            for (guint i = 0, n = below(3); i < n; i++)
                sig += type(1);
            return g_variant_new_signature(sig.c_str());
        }
        }
    }

    GVariant *any_value(int depth)
    {
        g_autofree char *t = g_strdup(type(depth).c_str());
        return value(G_VARIANT_TYPE(t), depth);
    }

    // A value of one to four megabytes.
    GVariant *big_value()
    {
        // With below(4) at 2 this is 3 << 20, or 3145728 bytes.
        gsize size = (1 + below(4)) << 20;
        // Random bits, eight bytes a draw (the sizes are whole megabytes).
        guint64 *data = static_cast<guint64 *>(g_malloc(size));
        for (gsize i = 0; i < size / 8; i++)
            data[i] = bits();
        switch (below(3)) {
        case 0:
            // Bytes go as they are: NUL, 0xff and broken UTF-8 included.
            return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, data, size, TRUE, g_free,
                                           data);
        case 1:
            // TRUE tells GVariant that the data is in normal form. That holds for any bits here:
            // the elements have a fixed size, and whole megabytes divide evenly by four. The
            // variant now owns the buffer and releases it with g_free.
            return g_variant_new_from_data(G_VARIANT_TYPE("au"), data, size, TRUE, g_free, data);
        // No variant takes the buffer in this case, so it is freed by hand. The text is plain 'x'
        // because a GVariant string can hold neither NUL nor broken UTF-8.
        default: {
            g_free(data);
            std::string s(size, 'x');
            return g_variant_new_variant(g_variant_new_string(s.c_str()));
        }
        }
    }

    // Variants of variants, a few levels deep, around something.
    GVariant *nested_variants(GVariant *inner)
    {
        for (guint i = 0, n = 1 + below(8); i < n; i++)
            inner = g_variant_new_variant(inner);
        return inner;
    }

    // A whole reply: none, one or several values, sometimes huge.
    GVariant *reply()
    {
        GVariantBuilder builder;
        // The indefinite tuple type lets the members decide the final type; no members at all
        // gives "()", a reply with an empty body.
        g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
        guint n = below(5);
        for (guint i = 0; i < n; i++) {
            // The tests run in turn, so about 4% of the members are big, 14.4% (15% of the other
            // 96%) are nested variants and the rest are ordinary values.
            if (chance(4))
                g_variant_builder_add_value(&builder, big_value());
            else if (chance(15))
                g_variant_builder_add_value(&builder, nested_variants(any_value(2)));
            else
                g_variant_builder_add_value(&builder, any_value(3));
        }
        return g_variant_builder_end(&builder);
    }

private:
    // The standard fixes this engine's output for a given seed, and below() uses a plain modulo
    // rather than a library distribution, whose results may differ between implementations.
    std::mt19937_64 engine_;
};

constexpr guint64 kDefaultSeed = 20261222;

// Base 0 accepts C prefixes: "0x10" is 16 and "010" is 8. Text that is not a number becomes seed 0
// instead of falling back to the default.
guint64 seed_from_environment()
{
    // A fixed seed by default, so that every run of the suite (CI's too)
    // tries the same cases; VIRTUAL_INPUT_SEED=random explores new ones.
    const char *text = g_getenv("VIRTUAL_INPUT_SEED");
    if (g_strcmp0(text, "random") == 0)
        return static_cast<guint64>(g_get_real_time());
    if (text != nullptr && *text != '\0')
        return g_ascii_strtoull(text, nullptr, 0);
    return kDefaultSeed;
}

// Sends nothing but the case's settings, so that what the library gets is
// exactly what the case built.
struct Case {
    int kind; // 0 Activate, 1 Deactivate, 2 MaxPorts boxed, 3 whole Get reply
    // Holds one reference, taken in the test loop and dropped there by hand, since the struct has
    // no destructor.
    GVariant *sent = nullptr; // what the stand-in answers (the boxed value for kind 2)
    std::string type;
};

// How a failure names the case's kind.
const char *const kKindNames[] = {"Activate reply", "Deactivate reply", "MaxPorts value",
                                  "whole Get reply"};

TEST(Hostile, RandomRepliesAreTakenOnlyWhenExactlyRight)
{
    const guint64 seed = seed_from_environment();
    const char *cases_text = g_getenv("VIRTUAL_INPUT_CASES");
    // Text that is not a number gives 0 cases, and the check on taken at the end then fails the
    // test.
    const int n_cases = cases_text ? atoi(cases_text) : 400;
    printf("hostile replies: seed %" G_GUINT64_FORMAT " (VIRTUAL_INPUT_SEED=%" G_GUINT64_FORMAT
           " repeats this run), %d cases\n",
           seed, seed, n_cases);
    // Stdout may be buffered, so this gets the seed out even if a later case crashes the process.
    fflush(stdout);
    Random random(seed);
    ASSERT_TRUE(standin::reset());
    testbus::take_log();

    std::vector<std::string> wrong;
    int taken = 0, refused = 0, megabytes = 0;
    gsize biggest = 0;
    for (int i = 0; i < n_cases; i++) {
        Case c;
        c.kind = static_cast<int>(random.below(4));
        // Now and then exactly the right shape, so that taking it is tested too.
        bool right = random.chance(15);
        if (c.kind < 2) {
            c.sent = right ? g_variant_new("(b)", random.chance(50)) : random.reply();
        } else if (c.kind == 2) {
            // About 15% are a plain "u", 17% (20% of the rest) are nested variants and 68% are any
            // value.
            c.sent = right               ? g_variant_new_uint32(static_cast<guint32>(random.bits()))
                     : random.chance(20) ? random.nested_variants(random.any_value(2))
                                         : random.any_value(3);
        } else {
            c.sent =
                right ? g_variant_new("(v)", g_variant_new_uint32(random.bits())) : random.reply();
        }
        // The value has to outlive the call, because the expected result is read back from it.
        // Both ways out of the round, the skip below and the normal end, must drop this reference.
        g_variant_ref_sink(c.sent);
        // For kind 2 this is the type inside the box, so the acceptable one is "u" and not "(v)".
        c.type = g_variant_get_type_string(c.sent);
        biggest = MAX(biggest, g_variant_get_size(c.sent));
        if (g_variant_get_size(c.sent) >= (1 << 20))
            megabytes++;

        // Not floating: the control client takes references of its own.
        bool set = standin::reset() && c.kind < 2 ? standin::set_port_reply(1, c.sent)
                   : c.kind == 2                  ? standin::set_max_ports(c.sent)
                                                  : standin::set_get_reply(c.sent);
        // A case that could not be set up counts as a failure, yet as neither taken nor refused,
        // since the library was not called.
        if (!set) {
            wrong.push_back("case " + std::to_string(i) + ": the stand-in refused " + c.type);
            g_variant_unref(c.sent);
            continue;
        }

        gboolean result = kSentinel;
        guint n_ports = kCountSentinel;
        GError *error = nullptr;
        gboolean ok;
        bool should_take;
        bool value_right;
        // Capturing starts just before the library call and finishes before this test reports
        // anything, so the text can be blamed on this case.
        OutputCapture capture;
        if (c.kind < 2) {
            ok = (c.kind == 0 ? virtual_input_port_activate
                              : virtual_input_port_deactivate)(1, &result, &error);
            // Judged by the actual type, not by the right flag: a random reply can turn out as
            // "(b)" by chance, and must then be taken.
            should_take = c.type == "(b)";
            // Starting from the sentinel lets one comparison cover both outcomes: the sent value
            // if the reply is taken, an untouched out-value if it is refused.
            gboolean expected = kSentinel;
            if (should_take)
                g_variant_get(c.sent, "(b)", &expected);
            value_right = result == expected;
        } else {
            ok = virtual_input_number_of_ports(&n_ports, &error);
            guint expected = kCountSentinel;
            if (c.kind == 2) {
                should_take = c.type == "u";
                if (should_take)
                    expected = g_variant_get_uint32(c.sent);
            } else {
                // An outer "(v)" is not enough, so the box is opened. One holding "s", or another
                // variant around a "u", must be refused, and expected then stays at
                // kCountSentinel.
                g_autoptr(GVariant) inner = nullptr;
                should_take = false;
                if (c.type == "(v)") {
                    g_variant_get(c.sent, "(v)", &inner);
                    should_take = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32);
                    if (should_take)
                        expected = g_variant_get_uint32(inner);
                }
            }
            value_right = n_ports == expected;
        }
        std::string output = capture.finish();

        std::string what = "case " + std::to_string(i) + " (" + kKindNames[c.kind] + ", type " +
                           c.type.substr(0, 200) + "): ";
        if (!output.empty()) {
            // Printing renders the whole value, possibly megabytes, before it is cut to 500
            // characters, so it is done only for a failing case.
            g_autofree char *sent = g_variant_print(c.sent, TRUE);
            wrong.push_back(what + "printed: " + output.substr(0, 500) +
                            "\nfor: " + std::string(sent).substr(0, 500));
        }
        // Compares with exactly TRUE or FALSE, so another non-zero return counts as wrong too.
        if (ok != (should_take ? TRUE : FALSE))
            wrong.push_back(what + (ok ? "taken" : "refused") +
                            (error ? std::string(": ") + error->message : ""));
        if (!value_right)
            wrong.push_back(what + "out-value " +
                            (c.kind < 2 ? std::to_string(result) : std::to_string(n_ports)));
        if (ok && error != nullptr)
            wrong.push_back(what + "an error with TRUE");
        // g_error_matches() is FALSE for a null error, so a refusal that sets no error is caught
        // here and shown as "missing".
        if (!ok && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT))
            wrong.push_back(what + "error " +
                            (error ? std::string(g_quark_to_string(error->domain)) + " " +
                                         std::to_string(error->code) + " " + error->message
                                   : "missing"));
        ok ? taken++ : refused++;
        g_clear_error(&error);
        g_variant_unref(c.sent);
        // One case can add several entries, so the list may end a little above 21.
        if (wrong.size() > 20)
            break;
    }
    printf("hostile replies: %d cases, %d taken, %d refused, %d of 1 MiB or more, largest "
           "%" G_GSIZE_FORMAT " bytes\n",
           taken + refused, taken, refused, megabytes, biggest);

    for (const std::string &w : wrong)
        ADD_FAILURE() << w;
    EXPECT_TRUE(wrong.empty()) << "seed " << seed;
    // Makes sure that acceptance was exercised at all. A run of very few cases can fail here by
    // luck, as only some replies have the right shape.
    EXPECT_GT(taken, 0) << "seed " << seed;
    // The log is read once for the whole run, so a message here is not tied to a case.
    auto log = testbus::take_log();
    EXPECT_TRUE(log.empty()) << "seed " << seed << ": GLib logged " << log.size() << " messages";
}

// D-Bus strings are UTF-8. GVariant will not hold a broken one (a string
// built from broken bytes reads as ""), so GDBus never sends one; bytes
// ("ay") carry anything, and arrive exactly as sent.
TEST(Hostile, BrokenUtf8OnlyTravelsAsBytes)
{
    ASSERT_TRUE(standin::reset());
    // 0xff and 0xfe occur nowhere in UTF-8, and 0xc3 opens a two-byte sequence that is cut off.
    const char broken[] = "on\xff\xfe\xc3";
    // The size counts the closing NUL, which a serialised string needs, so the bad bytes are the
    // only defect. FALSE makes GVariant check the data rather than take it as normal.
    g_autoptr(GVariant) text = g_variant_ref_sink(g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, broken, sizeof broken, FALSE, nullptr, nullptr));
    EXPECT_FALSE(g_variant_is_normal_form(text));
    EXPECT_STREQ(g_variant_get_string(text, nullptr), "");

    // "@s" inserts the existing variant as it is. It was sunk above, so the tuple adds its own
    // reference and text stays valid here.
    ASSERT_TRUE(standin::set_port_reply(1, g_variant_new("(@s)", text)));
    g_autoptr(GError) error = nullptr;
    gboolean result = kSentinel;
    EXPECT_FALSE(virtual_input_port_activate(1, &result, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "Method 'Activate' returned type '(s)', but expected '(b)'");
    EXPECT_EQ(result, kSentinel);

    // Without the closing NUL, five bytes are sent. TRUE is right this time, as any bytes form a
    // normal "ay".
    ASSERT_TRUE(standin::set_get_reply(g_variant_new(
        "(@ay)", g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, broken, sizeof broken - 1, TRUE,
                                         nullptr, nullptr))));
    guint n_ports = kCountSentinel;
    // The error from the first call must be cleared before reuse, since GLib expects a GError
    // pointer to be null when passed in.
    g_clear_error(&error);
    EXPECT_FALSE(virtual_input_number_of_ports(&n_ports, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "Method 'Get' returned type '(ay)', but expected '(v)'");
    EXPECT_EQ(n_ports, kCountSentinel);
    EXPECT_TRUE(testbus::take_log().empty());
}

} // namespace
