// Walking the members of large JSON objects (container labels): the cost
// per member stays flat from 1,000 to 100,000 members.
#include <benchmark/benchmark.h>

#include <string>

#include "libqel/json.h"

static json_t* labels_object(int64_t count) {
  json_t* o = json_object();
  for (int64_t i = 0; i < count; i++)
    json_object_set_new(o, ("label." + std::to_string(i)).c_str(), json_string("value"));
  return o;
}

// What the label consumers do: each member once, its value read by name.
static void BM_walk_members(benchmark::State& state) {
  json_t* o = labels_object(state.range(0));
  for (auto _ : state) {
    qel_json_members walk = qel_json_members_of(o);
    qel_json_value v, again;
    const char* key;
    size_t n = 0;
    while (qel_json_next_member(&walk, &v, &key) != QEL_JSON_NONE) {
      qel_json_get_member(&again, o, key);
      n++;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
  json_decref(o);
}
BENCHMARK(BM_walk_members)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
