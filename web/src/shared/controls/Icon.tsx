// The icon catalogue: one name per drawing, shared by every view.
import {
  ChevronRight,
  Database,
  Download,
  Folder,
  Link2,
  MessagesSquare,
  Paperclip,
  ReceiptText,
  Search,
  Settings,
  ShieldCheck,
  Star,
  TriangleAlert,
  X,
  type LucideIcon,
} from "lucide-react";

const lucideIcons: Record<string, LucideIcon> = {
  library: MessagesSquare,
  messages: MessagesSquare,
  export: Download,
  source: Database,
  settings: Settings,
  search: Search,
  receipt: ReceiptText,
  warning: TriangleAlert,
  chevron: ChevronRight,
  shield: ShieldCheck,
  link: Link2,
  paperclip: Paperclip,
  star: Star,
  folder: Folder,
  close: X,
  x: X,
};

export type IconName = keyof typeof lucideIcons | "brand" | "spark";

function BrandGlyph({ className }: { className?: string }) {
  return (
    <svg
      className={className}
      viewBox="0 0 24 24"
      width="24"
      height="24"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.8"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <path d="M8 5H6a2 2 0 0 0-2 2v10a2 2 0 0 0 2 2h2" />
      <path d="M16 5h2a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2h-2" />
      <path d="M8 10.5h8" />
      <path d="M8 14h5" />
    </svg>
  );
}

export function Icon({ name, className }: { name: string; className?: string }) {
  if (name === "brand" || name === "spark") return <BrandGlyph className={className} />;
  const Drawing = lucideIcons[name];
  if (!Drawing) return null;
  return <Drawing className={className} size={24} strokeWidth={2} aria-hidden="true" />;
}
