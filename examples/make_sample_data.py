"""Write the sample data set of coded discourse to examples/data/discourse.csv.

The data are made up, from a fixed seed, so that the example model has
something real to find. Forty speakers in two groups of twenty, "guided"
and "open", talk in ten conversations of 100 to 300 lines each; every
conversation has two speakers of each group, and each line is said by one
of its four speakers, picked at random. Every line is coded with seven
binary codes: Question, Idea, Claim, Evidence, Plan, Check and Agree.

What is planted:

* A group difference in which codes go together. On each of their lines,
  guided speakers bring up Claim and Evidence together with probability
  0.35, open speakers Idea and Plan together with probability 0.35; apart
  from that, every speaker brings up each code independently with
  probability 0.08. So guided speakers link Claim and Evidence far more
  often than open speakers do, and open speakers link Idea and Plan.
* Sequential coupling between neighbouring lines. With probability 0.75 a
  line also carries on the line before it: it repeats all the codes of the
  previous line on top of its own. A line therefore echoes the line one
  back with probability 0.75, two back with 0.56, three back with 0.42, and
  the lagged covariance of the codes falls off with the distance between
  lines: it is strongest between neighbours (lag 1), about 0.6 of that at
  lag 2 and below half of it from lag 3 on. A stanza of three lines, a line
  and the two before it, holds the strongly coupled lines.

Every line also gets words, in the column "utterance": short sentences of
pupils testing paper boats, one for each code the line carries (a question
for Question, a suggestion for Idea, and so on; "Okay." and the like for a
line without codes), so that the talk behind a connection reads as talk.
The words come from a generator of their own, after the codes, so that they
leave the codes as they were.

Columns: group, speaker, conversation, line (1-based within the
conversation), one 0/1 column per code, then utterance. Run it again to
rebuild the file; the same seed gives the same file.
"""

import csv
from pathlib import Path

import numpy as np

CODES = ["Question", "Idea", "Claim", "Evidence", "Plan", "Check", "Agree"]
GROUPS = ["guided", "open"]
# The pair of codes each group brings up together.
GROUP_PAIR = {"guided": ("Claim", "Evidence"), "open": ("Idea", "Plan")}

SEED = 20240611
N_CONVERSATIONS = 10
SPEAKERS_PER_GROUP = 2  # in each conversation
LINES = (100, 300)
P_PAIR = 0.35
P_CODE = 0.08
P_ECHO = 0.75

OUTPUT = Path(__file__).resolve().parent / "data" / "discourse.csv"

# A few ways of saying each code, and of saying nothing in particular.
WORDS = {
    "Question": [
        "Why does the flat one float longer?",
        "What happens if we add more clips?",
        "How many clips did it hold?",
        "Does the fold matter?",
        "Which one sank first?",
        "Is wet paper heavier?",
    ],
    "Idea": [
        "Maybe a wider base spreads the weight.",
        "What if we fold the edges up higher?",
        "We could try tape on the bottom.",
        "Perhaps thicker paper soaks slower.",
        "A taller side might keep the water out.",
        "We could make it longer instead.",
    ],
    "Claim": [
        "I think the wide boat holds more.",
        "The fold is what keeps it up.",
        "So the heavier paper is better.",
        "It sinks because the water gets in.",
        "The shape matters more than the paper.",
        "Wider means it floats longer.",
    ],
    "Evidence": [
        "It held twelve clips and the narrow one only five.",
        "Look, the table says forty seconds for the wide one.",
        "Both times it sank at the corner first.",
        "Our second trial gave the same count.",
        "The photo shows the water coming in at the seam.",
        "It took eight clips before the edge went under.",
    ],
    "Plan": [
        "Let's make two of each and test them.",
        "First we weigh it, then we add clips.",
        "You time it and I'll count the clips.",
        "Next we try the taped one.",
        "We should write each trial in the table.",
        "Let's do three trials per boat.",
    ],
    "Check": [
        "Wait, did we use the same clips?",
        "Did you start the timer at the drop?",
        "Let me count them again.",
        "Are we sure it's the same paper?",
        "Check the water level before the next one.",
        "Did we write that one down?",
    ],
    "Agree": [
        "Yes, that works.",
        "Okay, good idea.",
        "Right, I see that too.",
        "Sure, let's do it.",
        "Agreed.",
        "Yeah, makes sense.",
    ],
}
NO_CODE = [
    "Okay.",
    "Hmm.",
    "Pass me the tray.",
    "Hang on.",
    "My turn.",
    "Ready?",
    "Oh no, it's leaking.",
    "Here.",
]


def own_codes(rng: np.random.Generator, group: str) -> np.ndarray:
    """The codes a speaker of `group` brings up on one line."""
    codes = rng.random(len(CODES)) < P_CODE
    if rng.random() < P_PAIR:
        for name in GROUP_PAIR[group]:
            codes[CODES.index(name)] = True
    return codes


def make_rows(seed: int = SEED) -> list[list]:
    rng = np.random.default_rng(seed)
    rows = []
    speaker_number = 0
    for c in range(N_CONVERSATIONS):
        conversation = f"C{c + 1:02d}"
        speakers = []
        for group in GROUPS:
            for _ in range(SPEAKERS_PER_GROUP):
                speaker_number += 1
                speakers.append((group, f"S{speaker_number:02d}"))
        n_lines = int(rng.integers(LINES[0], LINES[1] + 1))
        previous = np.zeros(len(CODES), dtype=bool)
        for line in range(n_lines):
            group, speaker = speakers[int(rng.integers(len(speakers)))]
            codes = own_codes(rng, group)
            if rng.random() < P_ECHO:
                codes |= previous
            rows.append([group, speaker, conversation, line + 1, *codes.astype(int)])
            previous = codes
    return rows


def utterance(rng: np.random.Generator, codes: list[int]) -> str:
    """The words of a line with these 0/1 codes: one sentence per code."""
    said = [
        WORDS[name][int(rng.integers(len(WORDS[name])))] for name, on in zip(CODES, codes) if on
    ]
    return " ".join(said) if said else NO_CODE[int(rng.integers(len(NO_CODE)))]


def add_words(rows: list[list], seed: int = SEED) -> list[list]:
    """Each row with its utterance appended (a generator apart from the codes')."""
    rng = np.random.default_rng([seed, 1])
    return [[*row, utterance(rng, row[4:])] for row in rows]


def write_csv(rows: list[list], path: Path = OUTPUT) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(["group", "speaker", "conversation", "line", *CODES, "utterance"])
        writer.writerows(rows)


def main() -> None:
    rows = add_words(make_rows())
    write_csv(rows)
    print(f"wrote {len(rows)} lines to {OUTPUT}")


if __name__ == "__main__":
    main()
