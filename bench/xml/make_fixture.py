#!/usr/bin/env python3
"""Writes efetch.xml, a ~5 MB PubMed efetch answer (PubmedArticleSet), into
the folder given: the record shape the scholarly search reads, with
labelled abstracts, author lists, character references, CDATA-free text and
some non-ASCII names. Deterministic, so that runs compare."""
import random
import sys
from pathlib import Path

WORDS = ("cell membrane transport ion gradient mitochondria oxidative "
         "phosphorylation receptor &lt;p&gt; kinase signalling pathway cohort "
         "patients randomised trial &amp; placebo outcome Größe naïve résumé "
         "β-lactamase α-helix 95% CI p&lt;0.05").split()
LABELS = ("BACKGROUND", "METHODS", "RESULTS", "CONCLUSIONS")
NAMES = (("Rivera", "Ana"), ("Osei", "Kwame"), ("Lund", "Cy"), ("Müller", "Jörg"),
         ("van Dalen", "Pieter"), ("Nakamura", "Yui"), ("O'Brien", "Siobhán"))


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def article(rng, pmid):
    authors = "".join(
        f'<Author ValidYN="Y"><LastName>{last}</LastName><ForeName>{first}</ForeName>'
        f'<Initials>{first[0]}</Initials><AffiliationInfo><Affiliation>{words(rng, 8)}'
        f'</Affiliation></AffiliationInfo></Author>\n'
        for last, first in rng.sample(NAMES, rng.randint(2, 6)))
    abstract = "".join(
        f'<AbstractText Label="{label}" NlmCategory="{label}">{words(rng, rng.randint(30, 70))}</AbstractText>\n'
        for label in LABELS)
    year = rng.randint(1990, 2024)
    return f"""<PubmedArticle>
<MedlineCitation Status="MEDLINE" Owner="NLM">
<PMID Version="1">{pmid}</PMID>
<Article PubModel="Print-Electronic">
<Journal><ISSN IssnType="Electronic">1234-5678</ISSN>
<JournalIssue CitedMedium="Internet"><Volume>{rng.randint(1, 90)}</Volume><Issue>{rng.randint(1, 12)}</Issue>
<PubDate><Year>{year}</Year><Month>Mar</Month></PubDate></JournalIssue>
<Title>Journal of {words(rng, 3)}</Title></Journal>
<ArticleTitle>{words(rng, 12)}.</ArticleTitle>
<Pagination><MedlinePgn>{rng.randint(1, 400)}-{rng.randint(401, 900)}</MedlinePgn></Pagination>
<ELocationID EIdType="doi" ValidYN="Y">10.{rng.randint(1000, 9999)}/j.{pmid}</ELocationID>
<Abstract>
{abstract}</Abstract>
<AuthorList CompleteYN="Y">
{authors}</AuthorList>
<Language>eng</Language>
</Article>
</MedlineCitation>
<PubmedData>
<ArticleIdList>
<ArticleId IdType="pubmed">{pmid}</ArticleId>
<ArticleId IdType="doi">10.{rng.randint(1000, 9999)}/j.{pmid}</ArticleId>
<ArticleId IdType="pmc">PMC{pmid + 1000000}</ArticleId>
</ArticleIdList>
</PubmedData>
</PubmedArticle>
"""


def main():
    rng = random.Random(7)
    parts = ['<?xml version="1.0" ?>\n<!DOCTYPE PubmedArticleSet PUBLIC "-//NLM//DTD PubMedArticle, 1st January 2024//EN" '
             '"https://dtd.nlm.nih.gov/ncbi/pubmed/out/pubmed_240101.dtd">\n<PubmedArticleSet>\n']
    size, pmid = 0, 30000000
    while size < 5_000_000:
        a = article(rng, pmid)
        parts.append(a)
        size += len(a.encode())
        pmid += 1
    parts.append("</PubmedArticleSet>\n")
    Path(sys.argv[1], "efetch.xml").write_text("".join(parts), encoding="utf-8")


if __name__ == "__main__":
    main()
