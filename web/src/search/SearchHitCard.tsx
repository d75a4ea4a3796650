// One search hit as a session row: the question and answer with the terms marked, and the copy,
// export and open actions.
import { useTranslation } from "react-i18next";
import { Icon } from "../shared/controls/Icon";
import { SessionRow } from "../shared/controls/SessionRow";
import { formatRelativeDay, roleLabel } from "../shared/format";
import type { SearchHit } from "../shared/types";
import { HighlightedText, matchExcerpt } from "./HighlightedText";
import { copyKey, hasQuestion, searchExportKey } from "./searchQuery";

export type HitExportScope = "full_conversation" | "question_answer_pairs";

export interface SearchHitCardProps {
  hit: SearchHit;
  query: string;
  selected: boolean;
  desktop: boolean;
  copiedKey: string | null;
  exportingKey: string | null;
  exportedKey: string | null;
  onOpen: () => void;
  onCopy: (pair: boolean) => void;
  onExport: (scope: HitExportScope, word: boolean) => void;
}

export function SearchHitCard({
  hit,
  query,
  selected,
  desktop,
  copiedKey,
  exportingKey,
  exportedKey,
  onOpen,
  onCopy,
  onExport,
}: SearchHitCardProps) {
  const { t } = useTranslation();
  const assistant = hit.role === "assistant";
  const pair = hasQuestion(hit);

  const copyButton = (forPair: boolean, labelKey: string) => (
    <button type="button" onClick={() => onCopy(forPair)}>
      {copiedKey === copyKey(hit, forPair) ? t("search.copied") : t(labelKey)}
    </button>
  );

  const exportButton = (scope: HitExportScope, word: boolean, labelKey: string) => {
    const key = searchExportKey(hit, scope, word);
    let label = t(labelKey);
    if (exportingKey === key) label = t("export.saving");
    else if (exportedKey === key) label = t("export.saved");
    return (
      <button
        type="button"
        disabled={!desktop || exportingKey !== null}
        onClick={() => onExport(scope, word)}
      >
        {label}
      </button>
    );
  };

  const details = (
    <span className="search-hit-preview">
      {pair && (
        <span className="search-question">
          <span>{t("search.myQuestion")}</span>
          <HighlightedText text={matchExcerpt(hit.question ?? "", query)} query={query} />
        </span>
      )}
      <span className="search-answer">
        <span>{assistant ? t("search.aiAnswer") : t("search.myMessage")}</span>
        <HighlightedText text={matchExcerpt(hit.body ?? "", query)} query={query} />
      </span>
    </span>
  );

  return (
    <SessionRow
      sourceKey={hit.source_product_id}
      sourceName={hit.source_product_name}
      title={hit.session_title ? hit.session_title : t("library.unnamed")}
      timestamp={formatRelativeDay(hit.created_at)}
      directory={hit.working_directory}
      selected={selected}
      onClick={onOpen}
      badge={<span className={`search-role ${hit.role}`}>{roleLabel(hit.role)}</span>}
      details={details}
      actions={
        <>
          {copyButton(false, "search.copyMessage")}
          {exportButton("full_conversation", false, "export.message")}
          {exportButton("full_conversation", true, "export.messageWord")}
          {pair && copyButton(true, "search.copyPair")}
          {pair && exportButton("question_answer_pairs", false, "export.pair")}
          {pair && exportButton("question_answer_pairs", true, "export.pairWord")}
          <button type="button" className="open-result" onClick={onOpen}>
            {t("search.openOriginal")} <Icon name="chevron" />
          </button>
        </>
      }
    />
  );
}
