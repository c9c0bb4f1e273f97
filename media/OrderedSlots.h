#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// A sequence of values that grows at its end and loses values anywhere, with the position of a
// value and the value at a position both found in O(log n). Each value sits in a slot numbered
// in the order it came in; a Fenwick tree counts the slots still in use, so that a value's
// position is the count of used slots before its own. A value moved to the end takes a new slot.
// Slots freed stay numbered until they make up half of the numbers in use; then every value is
// renumbered in one pass, and told its new slot through the relabel callback.
template <typename T> class OrderedSlots final {
public:
    using Slot = std::size_t;
    using Relabel = std::function<void(T& value, Slot slot)>;

    explicit OrderedSlots(Relabel relabel) : relabel(std::move(relabel)) {}

    std::size_t size() const { return count; }

    // Appends value after every other one and gives its slot.
    Slot pushBack(T value) {
        if (values.size() == used.size())
            grow();
        const Slot slot = values.size();
        values.push_back(std::move(value));
        add(slot, 1);
        ++count;
        return slot;
    }

    // Appends every value, in order, after every other one; each is told its slot through the
    // relabel callback. A batch that is large beside the sequence rebuilds the tree in one pass
    // rather than adding to it value by value.
    void pushBackAll(std::vector<T> added) {
        if (added.size() < 64 || added.size() * 16 < values.size()) {
            for (T& value : added)
                relabel(value, pushBack(value));
            return;
        }
        while (used.size() - values.size() < added.size())
            grow(count + added.size());
        for (T& value : added) {
            const Slot slot = values.size();
            values.push_back(value);
            used[slot] = true;
            relabel(values.back(), slot);
        }
        count += added.size();
        rebuild();
    }

    // Takes the value in slot away; slot must be in use.
    void erase(Slot slot) {
        add(slot, -1);
        used[slot] = false;
        --count;
    }

    // The number of values before the one in slot.
    std::size_t rankOf(Slot slot) const {
        std::size_t rank = 0;
        for (std::size_t index = slot; index > 0; index &= index - 1)
            rank += std::size_t(tree[index - 1]);
        return rank;
    }

    // The slot of the value at position rank (below size()).
    Slot slotAt(std::size_t rank) const {
        // Descends the tree for the first slot whose prefix count passes rank.
        std::size_t position = 0;
        std::size_t step = 1;
        while (step * 2 <= tree.size())
            step *= 2;
        for (; step > 0; step /= 2) {
            const std::size_t next = position + step;
            if (next <= tree.size() && std::size_t(tree[next - 1]) <= rank) {
                position = next;
                rank -= std::size_t(tree[next - 1]);
            }
        }
        return position;
    }

    T& at(Slot slot) { return values[slot]; }
    const T& at(Slot slot) const { return values[slot]; }

    void clear() {
        values.clear();
        used.clear();
        tree.clear();
        count = 0;
    }

private:
    void add(Slot slot, std::int32_t change) {
        used[slot] = change > 0;
        for (std::size_t index = slot + 1; index <= tree.size(); index += index & (~index + 1))
            tree[index - 1] += change;
    }

    // Room for more slots, at least needed of them in use: renumbered in place when at least
    // half are free, else twice as many.
    void grow(std::size_t needed = 0) {
        std::vector<T> kept;
        kept.reserve(count);
        for (std::size_t slot = 0; slot < values.size(); ++slot) {
            if (used[slot])
                kept.push_back(std::move(values[slot]));
        }
        std::size_t capacity = std::max<std::size_t>(64, used.size());
        while (count * 2 >= capacity || needed > capacity)
            capacity *= 2;
        values = std::move(kept);
        values.reserve(capacity);
        used.assign(capacity, false);
        for (std::size_t slot = 0; slot < values.size(); ++slot) {
            used[slot] = true;
            relabel(values[slot], slot);
        }
        rebuild();
    }

    // The tree built bottom-up in one pass: each node passes its count on to its parent.
    void rebuild() {
        tree.assign(used.size(), 0);
        for (std::size_t slot = 0; slot < tree.size(); ++slot) {
            if (used[slot])
                tree[slot] += 1;
            const std::size_t parent = slot | (slot + 1);
            if (parent < tree.size())
                tree[parent] += tree[slot];
        }
    }

    Relabel relabel;
    std::vector<T> values;
    std::vector<bool> used;
    std::vector<std::int32_t> tree;
    std::size_t count = 0;
};
