// Metadata dictionaries: typing of texts, builders, ordering, normalisation,
// merge, lookups and line splitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libqel/alloc.h"
#include "libqel/dict.h"

namespace {

// "key=kind:value" for each element, e.g. "a=i:1", "b=s:x", "c=b:1".
std::string show(const qel_dict::value& v);
std::string show(const qel_dict::dict& d) {
  std::string out;
  for (const auto& e : d.elem()) out += (out.empty() ? "" : ",") + e.key() + "=" + show(e.value());
  return out;
}
std::string show(const qel_dict::value& v) {
  switch (qel_dict_value_kind(v)) {
    case QEL_DICT_KIND_BOOL: return std::string("b:") + (v.b() ? "1" : "0");
    case QEL_DICT_KIND_INT: return "i:" + std::to_string(v.i());
    case QEL_DICT_KIND_STR: return "s:" + v.str();
    case QEL_DICT_KIND_LIST: {
      std::string out = "[";
      // The "[" already in out has size 1, so only elements after the first are preceded by a
      // comma.
      for (const auto& x : v.list().elem()) out += (out.size() > 1 ? "," : "") + show(x);
      return out + "]";
    }
    case QEL_DICT_KIND_DICT: return "{" + show(v.dict()) + "}";
    // A value with no member set, such as a default-constructed one, prints as "-".
    default: return "-";
  }
}

// Builds a value holding only an integer, for filling lists with mixed kinds.
qel_dict::value int_value(int32_t i) {
  qel_dict::value v;
  v.set_i(i);
  return v;
}
qel_dict::value str_value(const std::string& s) {
  qel_dict::value v;
  v.set_str(s);
  return v;
}

// Each text becomes an int only when the whole text reads as a number that fits int32, else a
// string: leading spaces pass but trailing ones do not, and whole decimals or exponents such as
// "1e3" collapse to ints while "4.5" stays text. Only lowercase true/false become booleans.
TEST(Dict, TextsAreTypedAsTheWholeTextReads) {
  struct Case {
    const char* text;
    const char* want;  // "" when nothing is added
  } cases[] = {
      {"42", "k=i:42"},
      {"-2147483648", "k=i:-2147483648"},
      {"2147483647", "k=i:2147483647"},
      {"2147483648", "k=s:2147483648"},
      {"  7", "k=i:7"},
      {"7 ", "k=s:7 "},
      {"4.0", "k=i:4"},
      {"12.0", "k=i:12"},
      {"1e3", "k=i:1000"},
      {"-0.0", "k=i:0"},
      {"4.5", "k=s:4.5"},
      {"2147483648.0", "k=s:2147483648.0"},
      {"0x10", "k=s:0x10"},
      {"inf", "k=s:inf"},
      {"0.0.0.0", "k=s:0.0.0.0"},
      {"abc", "k=s:abc"},
      {"true", "k=b:1"},
      {"false", "k=b:0"},
      {"True", "k=s:True"},
      {"NULL", "k=s:NULL"},
      {"null", ""},
      {"", ""},
      {"<no value>", ""},
      {"<NO VALUE>", ""},
  };
  // A fresh dictionary per case lets an empty want mean no element was added at all.
  for (const Case& c : cases) {
    qel_dict::dict d;
    qel_dict_add_field("k", &d, c.text);
    EXPECT_EQ(show(d), c.want) << "'" << c.text << "'";
  }
}

// The duplicate key "b" is appended twice rather than overwritten, and add_string_len keeps only
// its first 3 bytes ("hello" gives "hel").
TEST(Dict, BuildersAppendAndNeverReplace) {
  qel_dict::dict d;
  qel_dict_add_int(&d, "b", 9);
  qel_dict_add_string(&d, "a", "x");
  qel_dict_add_int(&d, "b", 2);
  qel_dict_add_string_len(&d, "c", "hello", 3);
  qel_dict_add_bool(&d, "d", true);
  // add_list and add_dict return the new nested container, so it can be filled in place.
  qel_dict_add_list(&d, "e")->add_elem()->set_str("v");
  qel_dict_add_int(qel_dict_add_dict(&d, "f"), "g", 1);
  EXPECT_EQ(show(d), "b=i:9,a=s:x,b=i:2,c=s:hel,d=b:1,e=[s:v],f={g=i:1}");
  // Sorted, the key is found (one of the two); flags 3 keep the least value.
  qel_dict_normalize(&d, QEL_DICT_SORT, 0, 0);
  // Both "b" elements are still present, so only the key of the match is checked.
  const qel_dict::elem* e = qel_dict_find("b", &d);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->key(), "b");
  // Sorting orders b=i:2 before b=i:9, and the unique pass keeps that first neighbour.
  qel_dict_normalize(&d, QEL_DICT_SORT | QEL_DICT_UNIQUE, 0, 0);
  EXPECT_EQ(show(d), "a=s:x,b=i:2,c=s:hel,d=b:1,e=[s:v],f={g=i:1}");
}

TEST(Dict, DroppingDuplicatesComparesNeighboursOnly) {
  qel_dict::dict d;
  for (auto [k, v] : std::vector<std::pair<const char*, int>>{{"a", 1}, {"a", 2}, {"b", 3}, {"a", 4}})
    qel_dict_add_int(&d, k, v);
  // Without SORT only adjacent equal keys collapse: a=1,a=2 become a=1, while a=4 stays because b
  // separates it.
  qel_dict_normalize(&d, QEL_DICT_UNIQUE, 0, 0);
  EXPECT_EQ(show(d), "a=i:1,b=i:3,a=i:4");
  // Lists compare whole values: the integer 5 and the string "5" both stay.
  qel_dict::list l;
  for (const qel_dict::value& v : {str_value("5"), int_value(5), str_value("5"), int_value(5)})
    *l.add_elem() = v;
  // Sorting by kind gives [i:5,i:5,s:5,s:5]; the unique pass then drops one of each pair.
  qel_dict_list_normalize(&l, QEL_DICT_SORT | QEL_DICT_UNIQUE, 0, 0);
  qel_dict::value holder;
  *holder.mutable_list() = l;
  EXPECT_EQ(show(holder), "[i:5,s:5]");
}

// Small dictionaries and lists sort one way, larger ones another: either
// side of the change, elements end in key-then-value order, values in value
// order, duplicates (same key, several values) included.
TEST(Dict, SortingOrdersEverySize) {
  // The sizes sit on both sides of the change and include the empty and single-element cases.
  for (int n : {0, 1, 2, 3, 15, 16, 17, 18, 40}) {
    qel_dict::dict d;
    qel_dict::list l;
    std::vector<std::pair<std::string, int>> want;
    for (int i = 0; i < n; i++) {
      // For n=3 the modulus is 2: i=0,1,2 give keys k1,k0,k1, so k1 repeats.
      int k = (i * 7 + 3) % (n / 2 + 1);  // a scramble that repeats keys
      std::string key = "k" + std::to_string(k);
      qel_dict_add_int(&d, key.c_str(), n - i);
      *l.add_elem() = int_value((i * 11 + 5) % (n + 1));
      want.emplace_back(key, n - i);
    }
    // std::sort on (string, int) pairs orders keys byte-wise ("k10" before "k2") and then by
    // value, which the dictionary sort must match. Values n-i are distinct.
    std::sort(want.begin(), want.end());
    std::string expected;
    for (const auto& [k, v] : want) expected += (expected.empty() ? "" : ",") + k + "=i:" + std::to_string(v);
    qel_dict_normalize(&d, QEL_DICT_SORT, 0, 0);
    EXPECT_EQ(show(d), expected) << n << " elements";
    qel_dict_list_normalize(&l, QEL_DICT_SORT, 0, 0);
    // No expected list is built, so the list is only checked for being nondecreasing.
    for (int i = 1; i < l.elem_size(); i++)
      EXPECT_LE(l.elem(i - 1).i(), l.elem(i).i()) << n << " values, at " << i;
  }
}

TEST(Dict, NestedFlagsApplyAtEveryDepth) {
  qel_dict::dict d;
  qel_dict_add_int(&d, "z", 1);
  qel_dict::dict* inner = qel_dict_add_dict(&d, "y");
  qel_dict_add_int(inner, "k", 2);
  qel_dict_add_int(inner, "j", 1);
  qel_dict::list* l = qel_dict_add_list(inner, "l");
  for (const char* s : {"c", "a", "c"}) l->add_elem()->set_str(s);
  qel_dict::dict* deeper = qel_dict_add_dict(inner, "d");
  qel_dict_add_int(deeper, "q", 1);
  qel_dict_add_int(deeper, "p", 1);
  // The top level keeps its order; every nested level is sorted.
  qel_dict_normalize(&d, 0, QEL_DICT_SORT, QEL_DICT_SORT | QEL_DICT_UNIQUE);
  EXPECT_EQ(show(d), "z=i:1,y={d={p=i:1,q=i:1},j=i:1,k=i:2,l=[s:a,s:c]}");
  // Null containers are accepted and left alone.
  qel_dict_normalize(nullptr, 3, 3, 3);  // ignored
  qel_dict_list_normalize(nullptr, 3, 3, 3);
}

TEST(Dict, ValuesOrderByKindThenContent) {
  qel_dict::value none, f, t, neg, pos, empty_s, s_a, s_ab, s_hi, list_a, list_ab, dict_a;
  f.set_b(false);
  t.set_b(true);
  neg.set_i(-3);
  pos.set_i(2);
  empty_s.set_str("");
  s_a.set_str("a");
  s_ab.set_str("ab");
  s_hi.set_str("\xc3\xa9");  // bytes above 0x7f order after ASCII
  *list_a.mutable_list()->add_elem() = s_a;
  *list_ab.mutable_list()->add_elem() = s_a;
  *list_ab.mutable_list()->add_elem() = s_ab;
  qel_dict_add_int(dict_a.mutable_dict(), "a", 1);
  // The order is none, then bool, int, string, list and dict; within a kind false precedes true
  // and a string prefix precedes its extensions. Checking every pair makes less and equal agree on
  // each.
  std::vector<const qel_dict::value*> ascending = {&none, &f,    &t,      &neg,    &pos,   &empty_s,
                                                   &s_a,  &s_ab, &s_hi, &list_a, &list_ab, &dict_a};
  for (size_t i = 0; i < ascending.size(); i++)
    for (size_t j = 0; j < ascending.size(); j++) {
      EXPECT_EQ(qel_dict_value_less(*ascending[i], *ascending[j]), i < j) << i << " " << j;
      EXPECT_EQ(qel_dict_value_equal(*ascending[i], *ascending[j]), i == j) << i << " " << j;
    }
  // Two values with nothing set compare equal.
  qel_dict::value none2;
  EXPECT_TRUE(qel_dict_value_equal(none, none2));
  // Elements: key first, then value.
  qel_dict::dict d;
  qel_dict_add_int(&d, "a", 9);
  qel_dict_add_int(&d, "b", 1);
  qel_dict_add_int(&d, "a", 1);
  // Key wins first: a=9 precedes b=1 even though 9 > 1, and with equal keys a=1 precedes a=9.
  EXPECT_TRUE(qel_dict_elem_less(d.elem(0), d.elem(1)));
  EXPECT_TRUE(qel_dict_elem_less(d.elem(2), d.elem(0)));
  // The key-only comparisons ignore the values 1 and 9.
  EXPECT_FALSE(qel_dict_elem_key_less(d.elem(2), d.elem(0)));
  EXPECT_TRUE(qel_dict_elem_key_equal(d.elem(2), d.elem(0)));
  EXPECT_FALSE(qel_dict_elem_equal(d.elem(2), d.elem(0)));
}

TEST(Dict, MergeKeepsTheDestinationsOwnElements) {
  qel_dict::dict src, dst;
  qel_dict_add_int(&src, "a", 1);
  qel_dict_add_int(&src, "c", 3);
  qel_dict_add_int(&dst, "a", 9);
  qel_dict_add_int(&dst, "b", 2);
  // Only src keys missing from dst are copied: src's a=1 is skipped because dst has a=9, and c=3
  // is appended after dst's own elements.
  qel_dict_merge(&src, &dst);
  EXPECT_EQ(show(dst), "a=i:9,b=i:2,c=i:3");
  qel_dict::dict empty;
  // An empty destination receives every source element, in source order.
  qel_dict_merge(&src, &empty);
  EXPECT_EQ(show(empty), "a=i:1,c=i:3");
  // A null source leaves the destination unchanged.
  qel_dict_merge(nullptr, &dst);
  EXPECT_EQ(show(dst), "a=i:9,b=i:2,c=i:3");
}

TEST(Dict, LookupsNeedSortedInput) {
  qel_dict::dict d;
  for (const char* k : {"alpha", "beta", "gamma"}) qel_dict_add_string(&d, k, k);
  // On the sorted keys the match is the element itself inside d, not a copy.
  EXPECT_EQ(qel_dict_find("beta", &d), &d.elem(1));
  // Only whole keys match, so the prefix "bet" finds nothing.
  EXPECT_EQ(qel_dict_find("bet", &d), nullptr);
  EXPECT_EQ(qel_dict_find("zeta", &d), nullptr);
  EXPECT_EQ(qel_dict_find("", &d), nullptr);
  EXPECT_EQ(qel_dict_find(nullptr, &d), nullptr);
  EXPECT_EQ(qel_dict_find("beta", nullptr), nullptr);
  // Images by "ref"; a dictionary without one orders as "".
  qel_dict::list images;
  // This first image has no "ref", orders as "" and so still precedes img-a.
  qel_dict_add_int(images.add_elem()->mutable_dict(), "size", 0);
  for (const char* ref : {"img-a", "img-b", "img-c"}) {
    qel_dict::dict* img = images.add_elem()->mutable_dict();
    qel_dict_add_string(img, "id", ref);
    qel_dict_add_string(img, "ref", ref);
  }
  qel_dict::value probe;
  qel_dict_add_string(probe.mutable_dict(), "ref", "img-b");
  // Index 2 is img-b because the ref-less dictionary occupies index 0.
  EXPECT_EQ(qel_dict_list_find_ref(&probe, &images), &images.elem(2));
  qel_dict::value missing;
  qel_dict_add_string(missing.mutable_dict(), "ref", "img-x");
  EXPECT_EQ(qel_dict_list_find_ref(&missing, &images), nullptr);
  EXPECT_EQ(qel_dict_list_find_ref(nullptr, &images), nullptr);
  EXPECT_EQ(qel_dict_list_find_ref(&probe, nullptr), nullptr);
}

TEST(Dict, SplitLinesGivesASortedSetAndGrowsTheBufferByOne) {
  qel_buffer buf{};
  std::string text = "b\r\na\n\nb";
  qel_buffer_append(&buf, (uint32_t)text.size(), text.data());
  qel_dict_str_set lines;
  // "stale" is absent afterwards, so the set is emptied before filling.
  lines.insert("stale");
  // Both "\r\n" and "\n" end a line, the empty line is dropped, and the second "b" merges into the
  // set.
  qel_dict_split_lines(&buf, &lines);
  EXPECT_EQ(buf.length, text.size() + 1);
  std::vector<std::string> got(lines.begin(), lines.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  qel_buffer_free(&buf);
  qel_buffer empty{};
  qel_dict_split_lines(&empty, &lines);
  EXPECT_TRUE(lines.empty());
  // The length grows by one even on an empty buffer, from 0 to 1.
  EXPECT_EQ(empty.length, 1u);
  qel_buffer_free(&empty);
  // As a list of strings: written only when there is a line.
  qel_dict::dict d;
  qel_buffer none{}, two{};
  // An empty buffer yields no line, so no "none" key is written.
  qel_dict_add_lines(&d, "none", &none, nullptr);
  // These 7 bytes give the lines b, a, b, which are stored as the sorted, deduplicated list [a,
  // b].
  qel_buffer_append(&two, 7, "b\r\na\nb\n");
  qel_dict_add_lines(&d, "two", &two, nullptr);
  ASSERT_EQ(d.elem_size(), 1);
  EXPECT_EQ(d.elem(0).key(), "two");
  ASSERT_EQ(d.elem(0).value().list().elem_size(), 2);
  EXPECT_EQ(d.elem(0).value().list().elem(0).str(), "a");
  EXPECT_EQ(d.elem(0).value().list().elem(1).str(), "b");
  qel_buffer_free(&none);
  qel_buffer_free(&two);
}

}  // namespace
